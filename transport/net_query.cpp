#include "transport/net_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "transport/net_socket.h"
#include "common/debugtool.h"
#include "common/snmp_lite.h"

namespace
{

using net::ipv4_address;
using net::open_socket;
using net::pause_ms;
using net::send_to;
using net::set_timeout;
using net::Socket;

constexpr int kSnmpTimeoutSeconds = 8;
constexpr int kDatagramPauseMs = 500;
constexpr int kDeviceIdAnswers = 3;

} // namespace

extern "C" {

bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size)
{
    DBG_INFO("run into getSNMP1284DeviceId \n");
    if (address == nullptr)
        return false;
    UINT8 request[kNetRequestSize];
    char *oids[] = {kNetDeviceIdOid, nullptr};
    const INT32 requestSize = SNMPBuildGetRequestMulti(request, oids, 0);

    Socket fd(open_socket(SOCK_DGRAM, 0));
    if (fd.get() < 0)
        DBG_INFO("IPv4 socket create failed!\n");
    if (!set_timeout(fd.get(), SO_RCVTIMEO, kSnmpTimeoutSeconds) ||
        !set_timeout(fd.get(), SO_SNDTIMEO, kSnmpTimeoutSeconds))
        return false;

    DBG_INFO("remote address: %s\n", address);
    const sockaddr_in agent = ipv4_address(inet_addr(address), kNetSnmpPort);
    const unsigned char lead[2] = {0, 0};
    send_to(fd.get(), lead, sizeof lead, agent);
    pause_ms(kDatagramPauseMs);
    if (send_to(fd.get(), request, static_cast<size_t>(requestSize), agent) < 0) {
        DBG_INFO("IPv4 sendto failed!\n");
        pause_ms(kDatagramPauseMs);
        return false;
    }
    DBG_INFO("IPv4 sendto success!\n");
    pause_ms(kDatagramPauseMs);

    UINT8 answer[kNetAnswerSize];
    for (int i = 0; i < kDeviceIdAnswers; i++) {
        sockaddr_in from{};
        const ssize_t got = NetReceiveAnswer(fd.get(), answer, sizeof answer, from);
        if (got < 0) {
            return false;
        }
        // Only the asked agent's answer counts; anything else on the socket
        // uses up one of the answers examined.
        if (from.sin_addr.s_addr != agent.sin_addr.s_addr || from.sin_port != agent.sin_port)
            continue;
        // The device ID is an OCTET STRING. Any other value would leave the
        // caller's buffer without a terminator: a number is stored as four
        // raw bytes, an empty object identifier not at all.
        const INT32 n = static_cast<INT32>(got);
        if (SNMPResponseType(answer, n, 0, nullptr, nullptr) != SNMPTypeString ||
            SNMPResponseData(answer, n, 0, device1284Id, size) == SNMPTypeError)
            continue;
        const uint32_t a = ntohl(from.sin_addr.s_addr);
        DBG_INFO("Response from %d.%d.%d.%d:\n", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                 (a >> 8) & 0xFF, a & 0xFF);
        DBG_INFO("1284 Device ID = %s\n", device1284Id);
        return true;
    }
    return false;
}

} // extern "C"

namespace
{

long long monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// An address of one host: not the unspecified address, not a broadcast, not
// a multicast group or a reserved one.
bool names_one_host(in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    return a != INADDR_ANY && a != INADDR_BROADCAST && !IN_MULTICAST(a) && !IN_BADCLASS(a);
}

// One address being asked: its socket, connected to the agent's port 161, so
// that it takes datagrams from there alone and learns at once when nothing
// listens there.
struct Query {
    std::string address;
    NetQueryTiming timing{};
    Socket fd{-1};
    sockaddr_in agent{};
    int copies = 0;
    bool asked = false; // the request could be sent there
    bool done = false;
    bool found = false;
    NetFound device{};
};

// Makes the query of one address ready to send; false (reported) when it
// cannot be asked.
bool open_query(Query &q)
{
    in_addr target{};
    if (inet_pton(AF_INET, q.address.c_str(), &target) != 1 || !names_one_host(target)) {
        DBG_INFO("%s: not the address of one IPv4 host\n", q.address.c_str());
        return false;
    }
    q.fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (q.fd.get() < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    q.agent = ipv4_address(target.s_addr, kNetSnmpPort);
    if (connect(q.fd.get(), reinterpret_cast<const sockaddr *>(&q.agent), sizeof q.agent) != 0) {
        DBG_INFO("cannot reach %s: %s\n", q.address.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Takes one datagram of a query's socket; the query is over when it is the
// agent's answer or when the socket reports that nothing listens there.
void take_answer(Query &q)
{
    UINT8 answer[kNetAnswerSize];
    sockaddr_in from{};
    const ssize_t got = NetReceiveAnswer(q.fd.get(), answer, sizeof answer, from);
    if (got < 0) {
        if (errno != EINTR)
            q.done = true; // nothing listens there (or the socket failed)
        return;
    }
    if (from.sin_addr.s_addr != q.agent.sin_addr.s_addr || from.sin_port != q.agent.sin_port)
        return;
    if (NetReadAnswer(answer, static_cast<INT32>(got), from, q.device))
        q.done = q.found = true;
}

// The copies a query sends within its time: one at the start, then one
// every resendMs while the time lasts.
int copies_of(const NetQueryTiming &t)
{
    if (t.resendMs <= 0)
        return 1;
    return (t.totalMs + t.resendMs - 1) / t.resendMs;
}

// Asks every query side by side until each is answered or over; each gives
// up after its own time.
void run_queries(std::vector<Query> &queries, const UINT8 *request, size_t requestSize)
{
    const long long start = monotonic_ms();
    std::vector<pollfd> waiting;
    std::vector<Query *> owners;
    for (;;) {
        const long long elapsed = monotonic_ms() - start;
        // Copies that are due go out first; then the wait lasts until the
        // next copy is due or the next query gives up.
        long long next = -1;
        waiting.clear();
        owners.clear();
        for (Query &q : queries) {
            if (!q.done && elapsed >= q.timing.totalMs)
                q.done = true;
            if (q.done)
                continue;
            const long long resend = q.timing.resendMs > 0 ? q.timing.resendMs : q.timing.totalMs;
            if (q.copies < copies_of(q.timing) && elapsed >= q.copies * resend) {
                if (send(q.fd.get(), request, requestSize, MSG_NOSIGNAL) >= 0)
                    DBG_INFO("IPv4 sendto success!\n");
                else
                    DBG_INFO("IPv4 sendto failed!\n");
                q.copies++;
            }
            long long due = q.timing.totalMs;
            if (q.copies < copies_of(q.timing))
                due = std::min(due, static_cast<long long>(q.copies) * resend);
            next = next < 0 ? due : std::min(next, due);
            waiting.push_back(pollfd{q.fd.get(), POLLIN, 0});
            owners.push_back(&q);
        }
        if (waiting.empty())
            break;
        const int ready =
            poll(waiting.data(), waiting.size(), static_cast<int>(std::max(0LL, next - elapsed)));
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t i = 0; ready > 0 && i < waiting.size(); ++i)
            if ((waiting[i].revents & (POLLIN | POLLERR)) != 0)
                take_answer(*owners[i]);
    }
}

} // namespace

void Net_QueryScanners(const std::vector<NetQuery> &asked, std::vector<NetFound> *found)
{
    DBG_INFO("Run into Net_QueryScanners, %zu address(es)\n", asked.size());
    found->clear();
    try {
        std::vector<Query> queries(asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            queries[i].address = asked[i].address;
            queries[i].timing = asked[i].timing;
            DBG_INFO("asking %s\n", asked[i].address.c_str());
            queries[i].asked = open_query(queries[i]);
            queries[i].done = !queries[i].asked;
        }
        UINT8 request[kNetRequestSize];
        const size_t requestSize = NetBuildQuestion(request);
        run_queries(queries, request, requestSize);

        for (Query &q : queries) {
            if (q.found)
                found->push_back(std::move(q.device));
            else if (q.asked)
                DBG_INFO("no answer from %s\n", q.address.c_str());
        }
    } catch (const std::bad_alloc &) {
        found->clear();
    }
}

int Net_QueryScanners(const std::vector<std::string> &addresses, VELKOR_Scanner **scannerList)
{
    if (scannerList == nullptr)
        return 0;
    *scannerList = nullptr;
    try {
        std::vector<NetQuery> queries;
        for (const std::string &address : addresses)
            queries.push_back(NetQuery{address, kNetQueryTiming});
        std::vector<NetFound> found;
        Net_QueryScanners(queries, &found);
        if (found.empty())
            return 0;
        auto *array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr)
            return 0;
        for (size_t i = 0; i < found.size(); ++i)
            array[i] = found[i].record;
        *scannerList = array;
        return static_cast<int>(found.size());
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int Net_QueryScanner(const char *address, VELKOR_Scanner **scannerList)
{
    DBG_INFO("Run into Net_QueryScanner, address=%s\n", address != nullptr ? address : "(null)");
    if (scannerList == nullptr)
        return 0;
    *scannerList = nullptr;
    if (address == nullptr) {
        DBG_INFO("not the address of one IPv4 host\n");
        return 0;
    }
    try {
        return Net_QueryScanners({address}, scannerList);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
