/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/net_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <linux/errqueue.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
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
// How often a watched query looks whether its answers came another way.
constexpr int kWatchMs = 50;
// How long copies wait at most for a full socket buffer to take them.
constexpr int kBlockedMs = 10;
// What the one socket of the queries may hold while the answers of many
// printers come in at once; the system may give less.
constexpr int kReceiveBufferBytes = 4 << 20;

} // namespace

extern "C" {

bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size)
{
    DBG_INFO("run into getSNMP1284DeviceId \n");
    if (address == nullptr)
        return false;
    UINT8 request[kNetRequestSize];
    char *oids[] = {kNetDeviceIdOid, nullptr};
    const INT32 requestId = NetNewRequestId();
    const INT32 requestSize = SNMPBuildGetRequestMulti(request, oids, requestId);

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
    char name[4 * kNetAnswerSize + 1];
    for (int i = 0; i < kDeviceIdAnswers; i++) {
        sockaddr_in from{};
        const ssize_t got = NetReceiveAnswer(fd.get(), answer, sizeof answer, from);
        if (got < 0) {
            return false;
        }
        // Only the asked agent's answer to this request counts; anything
        // else on the socket uses up one of the answers examined.
        if (from.sin_addr.s_addr != agent.sin_addr.s_addr || from.sin_port != agent.sin_port)
            continue;
        // The device ID is an OCTET STRING. Any other value would leave the
        // caller's buffer without a terminator: a number is stored as four
        // raw bytes, an empty object identifier not at all.
        const INT32 n = static_cast<INT32>(got);
        INT32 id = 0;
        if (SNMPResponseType(answer, n, 0, &id, name) != SNMPTypeString || id != requestId ||
            strcmp(name, kNetDeviceIdOid) != 0)
            continue;
        const INT32 stored = SNMPResponseData(answer, n, 0, device1284Id, size);
        if (stored == SNMPTypeError)
            continue;
        NetCleanText(device1284Id, static_cast<size_t>(stored));
        DBG_INFO("Response from %s:\n", address);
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

// One address being asked.
struct Query {
    std::string address;
    NetQueryTiming timing{};
    sockaddr_in agent{};
    int copies = 0;
    bool done = false;
    NetQueryOutcome outcome = NetQueryOutcome::NotAsked;
    NetFound device{};
};

// All queries of one call share one socket, whatever their number: answers
// are told apart by their sender (the agent's address and port 161) and
// the request id. The system's reports that nothing listens at an address
// come through the socket's error queue.
class Asking
{
  public:
    Asking(std::vector<Query> &queries, const NetQueryWatch *watch)
        : queries_(queries), watch_(watch), requestId_(NetNewRequestId())
    {
        requestSize_ = NetBuildQuestion(request_, requestId_);
    }
    bool Open();
    void Run();

  private:
    void Send(Query &q);
    void Receive();
    void ReadErrors();
    void Watch();
    Query *Of(const sockaddr_in &from);

    std::vector<Query> &queries_;
    const NetQueryWatch *watch_;
    INT32 requestId_;
    UINT8 request_[kNetRequestSize];
    size_t requestSize_ = 0;
    Socket fd_{-1};
    std::unordered_map<in_addr_t, size_t> byAddress_;
    bool blocked_ = false; // the socket's buffer is full: sends wait
};

// Makes the socket and takes the addresses that can be asked; false when
// there is no socket (reported).
bool Asking::Open()
{
    fd_.reset(open_socket(SOCK_DGRAM, 0));
    if (fd_.get() < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    int on = 1, room = kReceiveBufferBytes;
    setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (size_t i = 0; i < queries_.size(); ++i) {
        Query &q = queries_[i];
        DBG_INFO("asking %s\n", q.address.c_str());
        in_addr target{};
        q.done = true;
        if (inet_pton(AF_INET, q.address.c_str(), &target) != 1 || !names_one_host(target)) {
            DBG_INFO("%s: not the address of one IPv4 host\n", q.address.c_str());
            continue;
        }
        if (!byAddress_.emplace(target.s_addr, i).second) {
            DBG_INFO("%s: asked once\n", q.address.c_str());
            continue;
        }
        q.agent = ipv4_address(target.s_addr, kNetSnmpPort);
        q.done = false;
        q.outcome = NetQueryOutcome::NoAnswer;
    }
    return true;
}

Query *Asking::Of(const sockaddr_in &from)
{
    const auto at = byAddress_.find(from.sin_addr.s_addr);
    if (at == byAddress_.end() || from.sin_port != htons(kNetSnmpPort))
        return nullptr;
    return &queries_[at->second];
}

bool is_delivery_error(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == EHOSTDOWN;
}

// One copy to one agent. A full buffer keeps it for later; a report of an
// earlier send's fate, which the system may hand to any send, is passed
// over once.
void Asking::Send(Query &q)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sendto(fd_.get(), request_, requestSize_, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&q.agent), sizeof q.agent) >= 0) {
            DBG_INFO("IPv4 sendto success!\n");
            q.copies++;
            return;
        }
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
            blocked_ = true;
            return;
        }
        if (!is_delivery_error(errno))
            break;
    }
    DBG_INFO("IPv4 sendto failed!\n");
    DBG_INFO("cannot reach %s: %s\n", q.address.c_str(), strerror(errno));
    q.done = true;
    q.outcome = q.copies == 0 ? NetQueryOutcome::NotAsked : NetQueryOutcome::Refused;
}

// The datagrams that wait: each answer ends the query of its agent.
void Asking::Receive()
{
    UINT8 answer[kNetAnswerSize];
    for (;;) {
        sockaddr_in from{};
        const ssize_t got = NetReceiveAnswer(fd_.get(), answer, sizeof answer, from, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (is_delivery_error(errno) || errno == EINTR)
                continue; // the error queue says where
            return;
        }
        Query *q = Of(from);
        if (q == nullptr || q->done)
            continue;
        if (NetReadAnswer(answer, static_cast<INT32>(got), requestId_, from, q->device)) {
            q->done = true;
            q->outcome = NetQueryOutcome::Found;
        } else if (NetIsAnswerTo(answer, got, from, requestId_)) {
            q->done = true;
            q->outcome = NetQueryOutcome::NotSupported;
        }
    }
}

// Reports that a copy could not be delivered (nothing listens on the
// agent's port, or the host cannot be reached) end that query.
void Asking::ReadErrors()
{
    for (;;) {
        char control[512];
        sockaddr_in to{};
        UINT8 data[kNetAnswerSize];
        iovec part = {data, sizeof data};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(fd_.get(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                continue;
            const auto *e = reinterpret_cast<const sock_extended_err *>(CMSG_DATA(c));
            Query *q = Of(to);
            if (q != nullptr && !q->done && e->ee_origin == SO_EE_ORIGIN_ICMP) {
                DBG_INFO("cannot reach %s: %s\n", q->address.c_str(), strerror(e->ee_errno));
                q->done = true;
                q->outcome = NetQueryOutcome::Refused;
            }
        }
    }
}

// The queries whose answers came another way end.
void Asking::Watch()
{
    if (watch_ == nullptr || !watch_->answeredElsewhere)
        return;
    for (Query &q : queries_) {
        if (!q.done && watch_->answeredElsewhere(q.address)) {
            q.done = true;
            q.outcome = NetQueryOutcome::AnsweredElsewhere;
        }
    }
}

// The copies a query sends within its time: one at the start, then one
// every resendMs while the time lasts.
int copies_of(const NetQueryTiming &t)
{
    if (t.resendMs <= 0)
        return 1;
    return (t.totalMs + t.resendMs - 1) / t.resendMs;
}

long long resend_of(const NetQueryTiming &t)
{
    return t.resendMs > 0 ? t.resendMs : t.totalMs;
}

// Asks every query side by side until each is answered or over; each gives
// up after its own time, all of them when the watch's stop comes.
void Asking::Run()
{
    const long long start = monotonic_ms();
    const int stopFd = watch_ != nullptr ? watch_->stopFd : -1;
    for (;;) {
        Watch();
        const long long elapsed = monotonic_ms() - start;
        // Copies that are due go out first; then the wait lasts until the
        // next copy is due or the next query gives up.
        long long next = -1;
        blocked_ = false;
        for (Query &q : queries_) {
            if (!q.done && elapsed >= q.timing.totalMs)
                q.done = true;
            if (q.done)
                continue;
            if (!blocked_ && q.copies < copies_of(q.timing) &&
                elapsed >= q.copies * resend_of(q.timing))
                Send(q);
            long long due = q.timing.totalMs;
            if (q.copies < copies_of(q.timing))
                due = std::min(due, static_cast<long long>(q.copies) * resend_of(q.timing));
            next = next < 0 ? due : std::min(next, due);
        }
        if (next < 0)
            return;
        long long wait = std::max(0LL, next - elapsed);
        if (blocked_)
            wait = std::max<long long>(wait, kBlockedMs); // or until the socket takes more
        if (watch_ != nullptr && watch_->answeredElsewhere)
            wait = std::min<long long>(wait, kWatchMs);
        pollfd waiting[2] = {{fd_.get(), static_cast<short>(POLLIN | (blocked_ ? POLLOUT : 0)), 0},
                             {stopFd, POLLIN, 0}};
        const int ready = poll(waiting, stopFd >= 0 ? 2 : 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && stopFd >= 0 && (waiting[1].revents & POLLIN) != 0)
            return;
        if (ready > 0 && (waiting[0].revents & POLLERR) != 0)
            ReadErrors();
        if (ready > 0 && (waiting[0].revents & POLLIN) != 0)
            Receive();
    }
}

} // namespace

void Net_QueryScanners(const std::vector<NetQuery> &asked, std::vector<NetFound> *found,
                       const NetQueryWatch *watch, std::vector<NetQueryOutcome> *outcomes)
{
    DBG_INFO("Run into Net_QueryScanners, %zu address(es)\n", asked.size());
    found->clear();
    if (outcomes != nullptr)
        outcomes->clear();
    try {
        std::vector<Query> queries(asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            queries[i].address = asked[i].address;
            queries[i].timing = asked[i].timing;
        }
        Asking asking(queries, watch);
        if (asking.Open())
            asking.Run();
        for (Query &q : queries) {
            if (q.outcome == NetQueryOutcome::Found)
                found->push_back(std::move(q.device));
            else if (q.outcome == NetQueryOutcome::NoAnswer ||
                     q.outcome == NetQueryOutcome::Refused)
                DBG_INFO("no answer from %s\n", q.address.c_str());
            else if (q.outcome == NetQueryOutcome::NotSupported)
                DBG_INFO("%s answered, but not as a supported scanner\n", q.address.c_str());
            if (outcomes != nullptr)
                outcomes->push_back(q.outcome);
        }
    } catch (const std::bad_alloc &) {
        found->clear();
        if (outcomes != nullptr)
            outcomes->clear();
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
