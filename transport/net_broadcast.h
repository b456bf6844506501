/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Network discovery by SNMP broadcast: the devices on the local IPv4
 * networks, found by one request sent to every network's broadcast address. */
#ifndef TAMRIK_TRANSPORT_NET_BROADCAST_H
#define TAMRIK_TRANSPORT_NET_BROADCAST_H

#include <stdbool.h>
#include <stddef.h>

#include "include/velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broadcasts one SNMP GetRequest on every local IPv4 network and lists the
 * supported devices that answer, in the order of their first answers. The
 * array belongs to the caller (free); *scannerList is null when nothing was
 * found, and left as it was when no socket could be made. Returns the count. */
int Net_FindScanner(VELKOR_Scanner **scannerList);

#ifdef __cplusplus
}

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "transport/net_answer.h"

// A local IPv4 network that the broadcast probes: the interface, its
// address, its netmask and the network's broadcast address (dotted).
struct NetInterface {
    std::string name;
    std::string address;
    std::string netmask;
    std::string broadcast;
};
/* The networks of the local interfaces that have a broadcast address, in
 * the order of the interface list, each broadcast address once; the walk is
 * reported in the log. */
std::vector<NetInterface> NetBroadcastInterfaces();

/* One SNMP broadcast discovery, the one Net_FindScanner runs, on a thread of
 * the caller's choosing while other threads look at what it has found.
 *
 * Run probes every broadcast-capable IPv4 network at once: the leading
 * two-byte datagram to each, then the request three times, 0.5 s apart, the
 * first copy firstCopyMs after the leading datagram; it takes answers all
 * the while. Listening begins 0.5 s after the last copy and ends 5 s after
 * the last answer (or its beginning), 20 s after its beginning at the
 * latest, once the most answers have come, or when Stop is called. An
 * answer is a datagram from port 161 that answers this request (its
 * request id); anything else is read and dropped, and counts for nothing.
 * The device records are those of Net_FindScanner, each device once, in the
 * order of first answers.
 *
 * Open, Run and the destructor belong to one thread at a time; Stop, Found,
 * Ended and the waits may be called from any thread meanwhile. Every wait
 * also ends when Stop is called. */
class NetBroadcast
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit NetBroadcast(int firstCopyMs);
    ~NetBroadcast();
    NetBroadcast(const NetBroadcast &) = delete;
    NetBroadcast &operator=(const NetBroadcast &) = delete;

    // Builds the request (with the community of now) and makes the socket;
    // false, reported in the log, when there is none.
    bool Open();
    // Probes and listens as described above.
    void Run();
    // Makes Run end soon, whatever it is doing.
    void Stop();

    // What has been found so far, from the device found from-th (counting
    // from 0) on; the finds are only ever added to.
    std::vector<NetFound> Found(size_t from = 0) const;
    // Whether Run is over, and whether any copy of the request went out.
    bool Ended() const;
    bool Sent() const;
    // Waits until Run is over or deadline has passed; true when it is over.
    bool WaitEnded(Clock::time_point deadline) const;
    // Waits until the first copy of the request has been out for ms, Run is
    // over, or deadline has passed.
    void WaitAfterFirstCopy(int ms, Clock::time_point deadline) const;
    // Waits until every copy is out and no answer has come for ms since the
    // last copy and the last answer, Run is over, or deadline has passed.
    void WaitQuiet(int ms, Clock::time_point deadline) const;

  private:
    bool Probe(const std::vector<std::string> &targets);
    bool Pump(Clock::time_point until);
    bool Waiting() const;
    void TakeWaiting();
    void Take();
    void Listen();
    void NoteCopy(bool last);
    bool Stopped() const;
    void Finish(bool sent);

    // Run's own.
    const int firstCopyMs_;
    int fd_ = -1;
    int wake_ = -1;
    unsigned char request_[kNetRequestSize];
    size_t requestSize_ = 0;
    INT32 requestId_ = 0;
    int answers_ = 0;
    std::unordered_set<in_addr_t> known_;
    Clock::time_point lastAnswer_{};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<NetFound> found_;
    bool ended_ = false;
    bool sent_ = false;
    bool stopped_ = false;
    bool firstCopyOut_ = false;
    bool copiesOut_ = false;
    Clock::time_point firstCopyAt_{};
    Clock::time_point lastCopyAt_{};
    Clock::time_point lastHeardAt_{};
};
#endif

#endif
