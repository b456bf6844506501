#include "transport/net_broadcast.h"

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
#include <sys/eventfd.h>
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

#include "transport/net_socket.h"
#include "common/debugtool.h"
#include "common/snmp_lite.h"

namespace
{

using net::ipv4_address;
using net::open_socket;
using net::send_to;

struct IfaddrsFree {
    void operator()(ifaddrs *list) const
    {
        freeifaddrs(list);
    }
};

const char kFallbackBroadcast[] = "255.255.255.255";
constexpr int kDatagramPauseMs = 500;
constexpr int kRequestCopies = 3;
constexpr int kListenSeconds = 5;
// The whole listening phase, however long answers keep coming.
constexpr int kListenCapSeconds = 20;
constexpr int kMostDatagrams = 512;

bool ExistDevice(const std::vector<NetFound> &found, const VELKOR_Scanner &device)
{
    for (const NetFound &known : found) {
        if (strncmp(known.record.ipaddress, device.ipaddress, 64) == 0)
            return true;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

// The broadcast address of one interface address when its network has one
// (empty otherwise). A point-to-point link is only reported in the log.
std::string BroadcastTarget(const ifaddrs &entry)
{
    if (entry.ifa_addr == nullptr)
        return std::string();
    DBG_INFO("Try to get broadcast address!!\n");
    const int family = entry.ifa_addr->sa_family;
    if (family == AF_INET6) {
        DBG_INFO("this is IPv6 address!!\n");
        return std::string();
    }
    if (family != AF_INET)
        return std::string();
    char text[NI_MAXHOST];
    if ((entry.ifa_flags & IFF_BROADCAST) != 0 && entry.ifa_broadaddr != nullptr &&
        entry.ifa_broadaddr->sa_family == AF_INET) {
        DBG_INFO("this is IPv4 address!!\n");
        if (getnameinfo(entry.ifa_broadaddr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return std::string();
        DBG_INFO("Local broadcast address: %s\n", text);
        return text;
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
    return std::string();
}

// The broadcast addresses of the local IPv4 networks, each once, in the
// order of the interface list.
std::vector<std::string> BroadcastTargets()
{
    std::vector<std::string> targets;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        DBG_INFO("getifaddrs error\n");
        return targets;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (ifaddrs *entry = raw; entry != nullptr; entry = entry->ifa_next) {
        const std::string target = BroadcastTarget(*entry);
        if (!target.empty() && std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
    }
    return targets;
}

} // namespace

extern "C" {

int Net_FindScanner(VELKOR_Scanner **scannerList)
{
    NetBroadcast broadcast(kDatagramPauseMs);
    if (!broadcast.Open())
        return 0;
    broadcast.Run();
    if (!broadcast.Sent()) {
        *scannerList = nullptr;
        return 0;
    }
    const std::vector<NetFound> found = broadcast.Found();
    VELKOR_Scanner *array = nullptr;
    if (!found.empty()) {
        array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr) {
            *scannerList = nullptr;
            return 0;
        }
        for (size_t i = 0; i < found.size(); ++i)
            array[i] = found[i].record;
    }
    *scannerList = array;
    return static_cast<int>(found.size());
}

} // extern "C"

// --- one broadcast discovery ----------------------------------------------------

NetBroadcast::NetBroadcast(int firstCopyMs) : firstCopyMs_(firstCopyMs) {}

NetBroadcast::~NetBroadcast()
{
    if (fd_ >= 0)
        close(fd_);
    if (wake_ >= 0)
        close(wake_);
}

bool NetBroadcast::Open()
{
    requestSize_ = NetBuildQuestion(request_);
    DBG_INFO("run into find network \n");
    fd_ = open_socket(SOCK_DGRAM, 0);
    if (fd_ < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        DBG_INFO("IPv4 setsockopt failed\n");
    return true;
}

void NetBroadcast::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
            // The counter is full: a wake-up is pending anyway.
        }
    }
}

std::vector<NetFound> NetBroadcast::Found() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return found_;
}

bool NetBroadcast::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool NetBroadcast::Sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

bool NetBroadcast::WaitEnded(Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return ended_; });
}

void NetBroadcast::WaitAfterFirstCopy(int ms, Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ended_ || firstCopyOut_; });
    if (ended_ || !firstCopyOut_)
        return;
    const Clock::time_point until =
        std::min(deadline, firstCopyAt_ + std::chrono::milliseconds(ms));
    changed_.wait_until(lock, until, [this] { return ended_; });
}

// Takes the datagrams that wait on the socket until `until`; false when
// Stop was called or the most datagrams have been examined.
bool NetBroadcast::Pump(Clock::time_point until)
{
    for (;;) {
        if (Stopped() || datagrams_ >= kMostDatagrams)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return true;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd waiting[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = poll(waiting, 2, static_cast<int>(std::min(left, 60000LL)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (waiting[0].revents & POLLIN) != 0)
            Take(Clock::now());
    }
}

// One datagram: a device found when it is a supported device's answer.
void NetBroadcast::Take(Clock::time_point now)
{
    UINT8 answer[kNetAnswerSize];
    sockaddr_in from{};
    const ssize_t got = NetReceiveAnswer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
    if (got < 0)
        return;
    datagrams_++;
    if (NetIsAgentAnswer(answer, got, from))
        lastAnswer_ = now;
    NetFound device;
    if (!NetReadAnswer(answer, static_cast<INT32>(got), from, device))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ExistDevice(found_, device.record))
        return;
    try {
        found_.push_back(std::move(device));
    } catch (const std::bad_alloc &) {
        // keep what was found; nothing may throw out of here
    }
}

// The leading datagram to every target, then the copies of the request;
// answers are taken meanwhile. True when a copy went out.
bool NetBroadcast::Probe(const std::vector<std::string> &targets)
{
    const unsigned char lead[2] = {0, 0};
    for (const std::string &target : targets)
        send_to(fd_, lead, sizeof lead, ipv4_address(inet_addr(target.c_str()), kNetSnmpPort));
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(firstCopyMs_);
    bool sent = false;
    for (int i = 0; i < kRequestCopies; i++) {
        if (!Pump(next))
            return sent;
        for (const std::string &target : targets) {
            const sockaddr_in to = ipv4_address(inet_addr(target.c_str()), kNetSnmpPort);
            if (send_to(fd_, request_, requestSize_, to) >= 0) {
                DBG_INFO("IPv4 sendto success!\n");
                sent = true;
            } else {
                DBG_INFO("IPv4 sendto failed!\n");
            }
        }
        if (sent) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ = true;
            if (!firstCopyOut_) {
                firstCopyOut_ = true;
                firstCopyAt_ = Clock::now();
                changed_.notify_all();
            }
        }
        next = Clock::now() + std::chrono::milliseconds(kDatagramPauseMs);
    }
    Pump(next);
    return sent;
}

// Listening ends 5 s after the last usable answer (or after its own
// beginning), and in any case once it has lasted its cap, examined its most
// datagrams, or been stopped.
void NetBroadcast::Listen()
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point cap = start + std::chrono::seconds(kListenCapSeconds);
    for (;;) {
        const Clock::time_point quiet =
            std::max(start, lastAnswer_) + std::chrono::seconds(kListenSeconds);
        const Clock::time_point until = std::min(quiet, cap);
        if (!Pump(until))
            return;
        if (Clock::now() >= cap) {
            DBG_INFO("listening time is over\n");
            return;
        }
        if (Clock::now() >= std::max(start, lastAnswer_) + std::chrono::seconds(kListenSeconds)) {
            // 5 s without a datagram that counts: a datagram that has just
            // come is still taken; otherwise the receive that finds nothing
            // ends the collection, and says so.
            pollfd waiting = {fd_, POLLIN, 0};
            if (poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
                Take(Clock::now());
                continue;
            }
            UINT8 answer[kNetAnswerSize];
            sockaddr_in from{};
            NetReceiveAnswer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
            return;
        }
    }
}

bool NetBroadcast::Stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void NetBroadcast::Finish(bool sent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ = sent;
    ended_ = true;
    changed_.notify_all();
}

void NetBroadcast::Run()
{
    if (fd_ < 0 || wake_ < 0) {
        Finish(false);
        return;
    }
    const std::vector<std::string> targets = BroadcastTargets();
    bool sent = !targets.empty() && Probe(targets);
    if (!sent && !Stopped()) {
        DBG_INFO("Local broadcast address: %s\n", kFallbackBroadcast);
        sent = Probe({kFallbackBroadcast});
    }
    if (sent)
        Listen();
    // Stopped: the answers that have come already still count.
    while (Stopped() && datagrams_ < kMostDatagrams) {
        pollfd waiting = {fd_, POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0)
            break;
        Take(Clock::now());
    }
    Finish(sent);
}
