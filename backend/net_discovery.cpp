#include "backend/net_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend/net_socket.h"
#include "common/debugtool.h"
#include "common/scanner_description.h"
#include "common/snmp_lite.h"

namespace
{

using net::ipv4_address;
using net::open_socket;
using net::pause_ms;
using net::send_to;
using net::set_timeout;
using net::Socket;

struct IfaddrsFree {
    void operator()(ifaddrs *list) const
    {
        freeifaddrs(list);
    }
};

constexpr int kSnmpPort = 161;
constexpr int kSnmpTimeoutSeconds = 8;
constexpr int kDatagramPauseMs = 500;
constexpr size_t kRequestSize = 1024;
constexpr size_t kAnswerSize = 2048;
constexpr int kDeviceIdAnswers = 3;
char kDeviceIdOid[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";

// Discovery.
char kSysNameOid[] = "1.3.6.1.2.1.1.5.0";
char kSysObjectIdOid[] = "1.3.6.1.2.1.1.2.0";
char kSerialOid[] = "1.3.6.1.2.1.43.5.1.1.17.1";
const char kFallbackBroadcast[] = "255.255.255.255";
constexpr int kRequestCopies = 3;
constexpr int kListenSeconds = 5;
// The whole listening phase, however long answers keep coming.
constexpr int kListenCapSeconds = 20;
constexpr int kMostDatagrams = 512;
constexpr int kScanPort = 53010;
const char oid_brand_velkor[] = "1.3.6.1.4.1.90417";
const char oid_brand_velkorimage[] = "1.3.6.1.4.1.2021";

// "%d.%d.%d.%d" of an address in network order, most significant byte first.
void format_address(char *text, size_t size, in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    snprintf(text, size, "%d.%d.%d.%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
}

// Copies text into a fixed field, cut to its size less one.
template <size_t N> void copy_field(char (&field)[N], const char *text)
{
    const size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
    if (n != 0)
        memcpy(field, text, n);
    field[n] = '\0';
}

// Two zero bytes, a pause, then the request three times with a pause after
// each; true when at least one copy went out.
bool probe(int fd, const char *broadcast, const UINT8 *request, size_t size)
{
    const sockaddr_in to = ipv4_address(inet_addr(broadcast), kSnmpPort);
    const unsigned char lead[2] = {0, 0};
    send_to(fd, lead, sizeof lead, to);
    pause_ms(kDatagramPauseMs);
    bool sent = false;
    for (int i = 0; i < kRequestCopies; i++) {
        if (send_to(fd, request, size, to) >= 0) {
            DBG_INFO("IPv4 sendto success!\n");
            sent = true;
        } else {
            DBG_INFO("IPv4 sendto failed!\n");
        }
        pause_ms(kDatagramPauseMs);
    }
    return sent;
}

bool ExistDevice(const std::vector<VELKOR_Scanner> &found, const VELKOR_Scanner &device)
{
    for (const VELKOR_Scanner &known : found) {
        if (strncmp(known.ipaddress, device.ipaddress, 64) == 0)
            return true;
    }
    return false;
}

struct FreeBlock {
    void operator()(char *p) const
    {
        free(p);
    }
};
using Value = std::unique_ptr<char, FreeBlock>;

// One datagram of the listening phase: a record when it is the answer of a
// supported device.
bool describe_answer(UINT8 *answer, INT32 size, const sockaddr_in &from, VELKOR_Scanner &device)
{
    char sysName[1024], objectId[1024], deviceId[1024], serial[64];
    char address[64];
    memset(sysName, 0, sizeof sysName);
    memset(objectId, 0, sizeof objectId);
    memset(deviceId, 0, sizeof deviceId);
    memset(serial, 0, sizeof serial);
    memset(address, 0, sizeof address);
    device = VELKOR_Scanner{};

    if (SNMPResponseType(answer, size, 0, nullptr, nullptr) == SNMPTypeError)
        return false;
    if (SNMPResponseData(answer, size, 0, sysName, sizeof sysName) == SNMPTypeError ||
        SNMPResponseData(answer, size, 1, objectId, sizeof objectId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 2, deviceId, sizeof deviceId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 3, serial, sizeof serial) == SNMPTypeError)
        return false;

    format_address(address, sizeof address, from.sin_addr);
    const uint32_t a = ntohl(from.sin_addr.s_addr);
    DBG_INFO("Response from %d.%d.%d.%d:\n", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    DBG_INFO("    SystemName = %s\n", sysName);
    DBG_INFO("    ProductID = %s\n", objectId);
    DBG_INFO("    SN = %s\n", serial);

    // An empty object id would match the first catalogue row, as every row
    // begins with the empty text: it matches none.
    const int row = objectId[0] != '\0' ? MatchNetProduct(objectId) : -1;
    if (row < 0 && strncmp(objectId, oid_brand_velkor, strlen(oid_brand_velkor)) != 0 &&
        strncmp(objectId, oid_brand_velkorimage, strlen(oid_brand_velkorimage)) != 0)
        return false;
    DBG_INFO("product ID matches Velkor Scanner!\n");

    Value maker(GetValueFrom1284DeviceID(deviceId, "MFG"));
    Value model(GetValueFrom1284DeviceID(deviceId, "MDL"));
    if (!model)
        model.reset(GetValueFrom1284DeviceID(deviceId, "MODEL"));
    DBG_INFO("MFG=%s, MODLE=%s\n", maker ? maker.get() : "(null)", model ? model.get() : "(null)");

    device.next = nullptr;
    if (maker && model) {
        copy_field(device.brandName, maker.get());
        copy_field(device.modelName, model.get());
    } else {
        copy_field(device.modelName, sysName);
    }
    snprintf(device.deviceURI, sizeof device.deviceURI, "socket://%s", address);
    copy_field(device.serial, serial);
    device.type_io = IOTYPE_NET;
    copy_field(device.ipaddress, address);
    device.port = kScanPort;
    // A device accepted by its brand alone has no catalogue row: offer no
    // feeder and take the front-left reference corner.
    if (row >= 0) {
        const Scanner_Description d = GetScannerDescription(row);
        device.isSupportADF = d.isSupportADF;
        device.isRightRearBP = d.isRightRearBP;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Only a well-formed answer from an agent's port keeps the listening phase
// going: junk, or datagrams from other ports, which any host on the network
// can send, do not.
bool keeps_listening(UINT8 *answer, ssize_t size, const sockaddr_in &from)
{
    return from.sin_port == htons(kSnmpPort) &&
           SNMPResponseType(answer, static_cast<INT32>(size), 0, nullptr, nullptr) != SNMPTypeError;
}

// Receives one datagram and says so in the log, the same way for the
// device-ID query and for discovery.
ssize_t receive_answer(int fd, UINT8 *answer, size_t size, sockaddr_in &from)
{
    socklen_t fromlen = sizeof from;
    const ssize_t got =
        recvfrom(fd, answer, size, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    DBG_INFO("read size=%d\n", static_cast<int>(got));
    if (got < 0)
        DBG_INFO("recv failed!!!,error==%s\n", strerror(errno));
    return got;
}

// Probes the network of one interface address when it can broadcast; true
// when a copy went out. A point-to-point link is only reported in the log.
bool ProbeInterface(int fd, const ifaddrs &entry, const UINT8 *request, size_t requestSize)
{
    if (entry.ifa_addr == nullptr)
        return false;
    DBG_INFO("Try to get broadcast address!!\n");
    const int family = entry.ifa_addr->sa_family;
    if (family == AF_INET6) {
        DBG_INFO("this is IPv6 address!!\n");
        return false;
    }
    if (family != AF_INET)
        return false;
    char text[NI_MAXHOST];
    if ((entry.ifa_flags & IFF_BROADCAST) != 0 && entry.ifa_broadaddr != nullptr &&
        entry.ifa_broadaddr->sa_family == AF_INET) {
        DBG_INFO("this is IPv4 address!!\n");
        if (getnameinfo(entry.ifa_broadaddr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return false;
        DBG_INFO("Local broadcast address: %s\n", text);
        return probe(fd, text, request, requestSize);
    }
    if ((entry.ifa_flags & IFF_POINTOPOINT) != 0) {
        DBG_INFO("this is IPv4 address 2!!\n");
        char mask[NI_MAXHOST];
        if (entry.ifa_netmask != nullptr &&
            getnameinfo(entry.ifa_netmask, sizeof(sockaddr_in), mask, sizeof mask, nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            getnameinfo(entry.ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            DBG_INFO("Local address: %s\n", text);
    }
    return false;
}

// Sends the discovery request to the broadcast address of every local IPv4
// network that has one, or to 255.255.255.255 when it went out to none;
// true when at least one copy went out.
bool SendProbes(int fd, const UINT8 *request, size_t requestSize)
{
    bool sent = false;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        DBG_INFO("getifaddrs error\n");
    } else {
        std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
        for (ifaddrs *entry = raw; entry != nullptr; entry = entry->ifa_next) {
            if (ProbeInterface(fd, *entry, request, requestSize))
                sent = true;
        }
    }
    if (!sent) {
        DBG_INFO("Local broadcast address: %s\n", kFallbackBroadcast);
        sent = probe(fd, kFallbackBroadcast, request, requestSize);
    }
    return sent;
}

// Collects the answers to the probes in `found`, each device once, in the
// order of their first answers.
void ListenForAnswers(int fd, std::vector<VELKOR_Scanner> &found)
{
    // Listening ends 5 s after the last usable answer, and in any case once
    // the whole phase has lasted its cap or examined its most datagrams.
    UINT8 answer[kAnswerSize];
    const Clock::time_point listenEnd = Clock::now() + std::chrono::seconds(kListenCapSeconds);
    Clock::time_point quietEnd = Clock::now() + std::chrono::seconds(kListenSeconds);
    for (int i = 0; i < kMostDatagrams; i++) {
        const long long left = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::min(quietEnd, listenEnd) - Clock::now())
                                   .count();
        if (left <= 0) {
            DBG_INFO("listening time is over\n");
            break;
        }
        timeval wait{};
        wait.tv_sec = static_cast<time_t>(left / 1000000);
        wait.tv_usec = static_cast<suseconds_t>(left % 1000000);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            break;
        sockaddr_in from{};
        const ssize_t got = receive_answer(fd, answer, sizeof answer, from);
        if (got < 0) {
            break;
        }
        if (keeps_listening(answer, got, from))
            quietEnd = Clock::now() + std::chrono::seconds(kListenSeconds);
        VELKOR_Scanner device;
        if (!describe_answer(answer, static_cast<INT32>(got), from, device))
            continue;
        if (ExistDevice(found, device))
            continue;
        try {
            found.push_back(device);
        } catch (const std::bad_alloc &) {
            break; // keep what was found; nothing may throw out of here
        }
    }
}

} // namespace

char *GetValueFrom1284DeviceID(const char *device1284String, const char *key)
{
    if (device1284String == nullptr || key == nullptr)
        return nullptr;
    char search[65];
    snprintf(search, sizeof search, "%.63s:", key);
    const char *at = strstr(device1284String, search);
    if (at == nullptr)
        return nullptr;
    char field[512];
    snprintf(field, sizeof field, "%s", at);
    if (char *end = strchr(field, ';'))
        *end = '\0';
    char *value = static_cast<char *>(calloc(512, 1));
    if (value == nullptr)
        return nullptr;
    snprintf(value, 512, "%s", field + strlen(search));
    return value;
}

extern "C" {

bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size)
{
    DBG_INFO("run into getSNMP1284DeviceId \n");
    if (address == nullptr)
        return false;
    UINT8 request[kRequestSize];
    char *oids[] = {kDeviceIdOid, nullptr};
    const INT32 requestSize = SNMPBuildGetRequestMulti(request, oids, 0);

    Socket fd(open_socket(SOCK_DGRAM, 0));
    if (fd.get() < 0)
        DBG_INFO("IPv4 socket create failed!\n");
    if (!set_timeout(fd.get(), SO_RCVTIMEO, kSnmpTimeoutSeconds) ||
        !set_timeout(fd.get(), SO_SNDTIMEO, kSnmpTimeoutSeconds))
        return false;

    DBG_INFO("remote address: %s\n", address);
    const sockaddr_in agent = ipv4_address(inet_addr(address), kSnmpPort);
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

    UINT8 answer[kAnswerSize];
    for (int i = 0; i < kDeviceIdAnswers; i++) {
        sockaddr_in from{};
        const ssize_t got = receive_answer(fd.get(), answer, sizeof answer, from);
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

int Net_FindScanner(VELKOR_Scanner **scannerList)
{
    UINT8 request[kRequestSize];
    char *oids[] = {kSysNameOid, kSysObjectIdOid, kDeviceIdOid, kSerialOid, nullptr};
    const size_t requestSize = static_cast<size_t>(SNMPBuildGetRequestMulti(request, oids, 0));
    DBG_INFO("run into find network \n");

    Socket fd(open_socket(SOCK_DGRAM, 0));
    if (fd.get() < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return 0;
    }
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        DBG_INFO("IPv4 setsockopt failed\n");

    const bool sent = SendProbes(fd.get(), request, requestSize);

    if (!set_timeout(fd.get(), SO_RCVTIMEO, kListenSeconds))
        return 0;
    if (!sent) {
        *scannerList = nullptr;
        return 0;
    }
    std::vector<VELKOR_Scanner> found;
    ListenForAnswers(fd.get(), found);

    VELKOR_Scanner *array = nullptr;
    if (!found.empty()) {
        array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr)
            found.clear();
        else
            memcpy(array, found.data(), found.size() * sizeof(VELKOR_Scanner));
    }
    *scannerList = array;
    return static_cast<int>(found.size());
}

} // extern "C"

namespace
{

// The query of one address: the request goes out again when the first copy
// got no answer, and the query gives up after the whole time-out.
constexpr int kQueryMilliseconds = 2000;
constexpr int kQueryResendMilliseconds = 1000;
constexpr int kQueryCopies = 2;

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
    Socket fd{-1};
    sockaddr_in agent{};
    int copies = 0;
    bool asked = false; // the request could be sent there
    bool done = false;
    bool found = false;
    VELKOR_Scanner device{};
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
    q.agent = ipv4_address(target.s_addr, kSnmpPort);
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
    UINT8 answer[kAnswerSize];
    sockaddr_in from{};
    const ssize_t got = receive_answer(q.fd.get(), answer, sizeof answer, from);
    if (got < 0) {
        if (errno != EINTR)
            q.done = true; // nothing listens there (or the socket failed)
        return;
    }
    if (from.sin_addr.s_addr != q.agent.sin_addr.s_addr || from.sin_port != q.agent.sin_port)
        return;
    if (describe_answer(answer, static_cast<INT32>(got), from, q.device))
        q.done = q.found = true;
}

// Asks every query side by side until each is answered or over, or the
// whole time-out has passed.
void run_queries(std::vector<Query> &queries, const UINT8 *request, size_t requestSize)
{
    const long long start = monotonic_ms();
    std::vector<pollfd> waiting;
    std::vector<Query *> owners;
    for (;;) {
        const long long elapsed = monotonic_ms() - start;
        if (elapsed >= kQueryMilliseconds)
            break;
        // Copies that are due go out first; the next one is due a second on.
        long long next = kQueryMilliseconds;
        waiting.clear();
        owners.clear();
        for (Query &q : queries) {
            if (q.done)
                continue;
            if (q.copies < kQueryCopies && elapsed >= q.copies * kQueryResendMilliseconds) {
                if (send(q.fd.get(), request, requestSize, MSG_NOSIGNAL) >= 0)
                    DBG_INFO("IPv4 sendto success!\n");
                else
                    DBG_INFO("IPv4 sendto failed!\n");
                q.copies++;
            }
            if (q.copies < kQueryCopies)
                next = std::min(next, static_cast<long long>(q.copies) * kQueryResendMilliseconds);
            waiting.push_back(pollfd{q.fd.get(), POLLIN, 0});
            owners.push_back(&q);
        }
        if (waiting.empty())
            break;
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(next - elapsed));
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t i = 0; ready > 0 && i < waiting.size(); ++i)
            if ((waiting[i].revents & (POLLIN | POLLERR)) != 0)
                take_answer(*owners[i]);
    }
}

} // namespace

int Net_QueryScanners(const std::vector<std::string> &addresses, VELKOR_Scanner **scannerList)
{
    DBG_INFO("Run into Net_QueryScanners, %zu address(es)\n", addresses.size());
    if (scannerList == nullptr)
        return 0;
    *scannerList = nullptr;
    try {
        std::vector<Query> queries(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            queries[i].address = addresses[i];
            DBG_INFO("asking %s\n", addresses[i].c_str());
            queries[i].asked = open_query(queries[i]);
            queries[i].done = !queries[i].asked;
        }
        UINT8 request[kRequestSize];
        char *oids[] = {kSysNameOid, kSysObjectIdOid, kDeviceIdOid, kSerialOid, nullptr};
        const size_t requestSize = static_cast<size_t>(SNMPBuildGetRequestMulti(request, oids, 0));
        run_queries(queries, request, requestSize);

        std::vector<VELKOR_Scanner> found;
        for (const Query &q : queries) {
            if (q.found)
                found.push_back(q.device);
            else if (q.asked)
                DBG_INFO("no answer from %s\n", q.address.c_str());
        }
        if (found.empty())
            return 0;
        auto *array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr)
            return 0;
        memcpy(array, found.data(), found.size() * sizeof(VELKOR_Scanner));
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
