/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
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
// Room for a large office: every printer answers each copy, and each is
// kept once. Only answers to the request count against the bound, so that
// junk sent to the socket cannot end the listening early.
constexpr size_t kMostPrinters = 4096;
constexpr int kMostAnswers = kRequestCopies * static_cast<int>(kMostPrinters);
// Datagrams taken at one wake-up before Stop is looked at again.
constexpr int kDatagramsPerWake = 256;
// What the socket may hold while a burst of answers comes in at once; the
// system may give less.
constexpr int kReceiveBufferBytes = 4 << 20;

using Clock = std::chrono::steady_clock;

std::string numeric_host(const sockaddr *address)
{
    char text[NI_MAXHOST];
    if (address == nullptr || getnameinfo(address, sizeof(sockaddr_in), text, sizeof text, nullptr,
                                          0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

// The network of one interface address when it has a broadcast address
// (none otherwise). A point-to-point link is only reported in the log.
bool BroadcastTarget(const ifaddrs &entry, NetInterface *target)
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
    if ((entry.ifa_flags & IFF_BROADCAST) != 0 && entry.ifa_broadaddr != nullptr &&
        entry.ifa_broadaddr->sa_family == AF_INET) {
        DBG_INFO("this is IPv4 address!!\n");
        target->broadcast = numeric_host(entry.ifa_broadaddr);
        if (target->broadcast.empty())
            return false;
        DBG_INFO("Local broadcast address: %s\n", target->broadcast.c_str());
        target->name = entry.ifa_name != nullptr ? entry.ifa_name : "";
        target->address = numeric_host(entry.ifa_addr);
        target->netmask = numeric_host(entry.ifa_netmask);
        return true;
    }
    if ((entry.ifa_flags & IFF_POINTOPOINT) != 0) {
        DBG_INFO("this is IPv4 address 2!!\n");
        const std::string address = numeric_host(entry.ifa_addr);
        if (!numeric_host(entry.ifa_netmask).empty() && !address.empty())
            DBG_INFO("Local address: %s\n", address.c_str());
    }
    return false;
}

std::vector<std::string> BroadcastTargets()
{
    std::vector<std::string> targets;
    for (const NetInterface &i : NetBroadcastInterfaces())
        targets.push_back(i.broadcast);
    return targets;
}

} // namespace

std::vector<NetInterface> NetBroadcastInterfaces()
{
    std::vector<NetInterface> found;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        DBG_INFO("getifaddrs error\n");
        return found;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (ifaddrs *entry = raw; entry != nullptr; entry = entry->ifa_next) {
        NetInterface target;
        if (BroadcastTarget(*entry, &target) &&
            std::none_of(found.begin(), found.end(), [&](const NetInterface &known) {
                return known.broadcast == target.broadcast;
            }))
            found.push_back(target);
    }
    return found;
}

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
    requestId_ = NetNewRequestId();
    requestSize_ = NetBuildQuestion(request_, requestId_);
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
    int room = kReceiveBufferBytes;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return true;
}

void NetBroadcast::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
            // The counter is full: a wake-up is pending anyway.
        }
    }
}

std::vector<NetFound> NetBroadcast::Found(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= found_.size())
        return {};
    return std::vector<NetFound>(found_.begin() + static_cast<std::ptrdiff_t>(from), found_.end());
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
    changed_.wait_until(lock, deadline, [this] { return ended_ || stopped_; });
    return ended_;
}

void NetBroadcast::WaitAfterFirstCopy(int ms, Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ended_ || stopped_ || firstCopyOut_; });
    if (ended_ || stopped_ || !firstCopyOut_)
        return;
    const Clock::time_point until =
        std::min(deadline, firstCopyAt_ + std::chrono::milliseconds(ms));
    changed_.wait_until(lock, until, [this] { return ended_ || stopped_; });
}

void NetBroadcast::WaitQuiet(int ms, Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (ended_ || stopped_ || Clock::now() >= deadline)
            return;
        Clock::time_point until = deadline;
        if (copiesOut_) {
            const Clock::time_point quiet =
                std::max(lastCopyAt_, lastHeardAt_) + std::chrono::milliseconds(ms);
            if (Clock::now() >= quiet)
                return;
            until = std::min(until, quiet);
        }
        changed_.wait_until(lock, until);
    }
}

// Takes the datagrams that wait on the socket until `until`; false when
// Stop was called or the most answers have been taken.
bool NetBroadcast::Pump(Clock::time_point until)
{
    for (;;) {
        if (Stopped() || answers_ >= kMostAnswers)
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
            TakeWaiting();
    }
}

// Whether a datagram waits on the socket.
bool NetBroadcast::Waiting() const
{
    pollfd waiting = {fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

// Takes what waits on the socket, up to a bound, so that Stop is looked at
// again between bursts.
void NetBroadcast::TakeWaiting()
{
    for (int i = 0; i < kDatagramsPerWake && answers_ < kMostAnswers && Waiting(); ++i)
        Take();
}

// One datagram: a device found when it is a supported device's answer.
void NetBroadcast::Take()
{
    UINT8 answer[kNetAnswerSize];
    sockaddr_in from{};
    const ssize_t got = NetReceiveAnswer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
    if (got < 0 || !NetIsAnswerTo(answer, got, from, requestId_))
        return;
    answers_++;
    lastAnswer_ = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeardAt_ = lastAnswer_;
    }
    NetFound device;
    if (!NetReadAnswer(answer, static_cast<INT32>(got), requestId_, from, device) ||
        known_.count(from.sin_addr.s_addr) != 0 || known_.size() >= kMostPrinters)
        return;
    try {
        known_.insert(from.sin_addr.s_addr);
        std::lock_guard<std::mutex> lock(mutex_);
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
        if (sent)
            NoteCopy(i + 1 == kRequestCopies);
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
            // 5 s without an answer that counts: what waits on the socket
            // is still taken, and an answer among it keeps the listening
            // going; otherwise the receive that finds nothing ends the
            // collection, and says so.
            const Clock::time_point before = lastAnswer_;
            TakeWaiting();
            if (lastAnswer_ != before)
                continue;
            UINT8 answer[kNetAnswerSize];
            sockaddr_in from{};
            NetReceiveAnswer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
            return;
        }
    }
}

// A copy of the request went out (the last one when last is set): the
// waits of other threads look at the times.
void NetBroadcast::NoteCopy(bool last)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ = true;
    lastCopyAt_ = Clock::now();
    if (!firstCopyOut_) {
        firstCopyOut_ = true;
        firstCopyAt_ = lastCopyAt_;
    }
    copiesOut_ = copiesOut_ || last;
    changed_.notify_all();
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
    if (Stopped())
        TakeWaiting();
    Finish(sent);
}
