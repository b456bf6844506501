/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Unicast queries: the question of network discovery put to devices known by
 * their address, and a one-shot SNMP query for a device's IEEE 1284 device
 * ID. Nothing here broadcasts. */
#ifndef TAMRIK_TRANSPORT_NET_QUERY_H
#define TAMRIK_TRANSPORT_NET_QUERY_H

#include <stdbool.h>
#include <stddef.h>

#include "include/velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the SNMP agent at address (UDP port 161) for the IEEE 1284 device ID;
 * on success device1284Id holds it, cut to size - 1 characters. Only answers
 * sent from that address and port count. */
bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size);

#ifdef __cplusplus
}

#include <functional>
#include <string>
#include <vector>

#include "transport/net_answer.h"

// How long the query of one address waits for its answer: another copy of
// the request goes out every resendMs without one, and the query gives up
// after totalMs.
struct NetQueryTiming {
    int totalMs;
    int resendMs;
};
// What Net_QueryScanner and the device lines of tamrik.conf get: 2 s, with
// a second copy after 1 s.
constexpr NetQueryTiming kNetQueryTiming = {2000, 1000};

struct NetQuery {
    std::string address;
    NetQueryTiming timing;
};

/* Asks the one device at address (dotted IPv4, UDP port 161) the question of
 * network discovery and describes it as discovery does, for a device known by
 * its address alone. Waits at most 2 s (the request goes out again after 1 s
 * without an answer) and takes answers from that address and port only; no
 * broadcast. The array belongs to the caller (free): 1 with the record, or 0
 * with *scannerList null. */
int Net_QueryScanner(const char *address, VELKOR_Scanner **scannerList);
/* The same question to several addresses at once: every address is asked
 * side by side, so that the whole query takes at most the 2 s of one, however
 * many there are. The records of the devices that answered come in the order
 * of addresses, in one array that belongs to the caller (free); the count,
 * or 0 with *scannerList null. An address that is not one IPv4 host, or that
 * the system refuses to send to (a broadcast address of a local network), is
 * reported in the log and not asked. */
int Net_QueryScanners(const std::vector<std::string> &addresses, VELKOR_Scanner **scannerList);
// What became of the query of one address.
enum class NetQueryOutcome {
    Found,             // a supported device answered
    NotAsked,          // not one host's address, asked twice, or the system refused to send
    NoAnswer,          // nothing came within the query's time
    Refused,           // the system reported that the copy could not be delivered
    NotSupported,      // an agent answered, but not as a supported device
    AnsweredElsewhere, // the watch said its answer came another way
};

// What a caller may tell the queries while they run: an address whose
// answer came another way (looked at between waits, at least every 50 ms),
// and a descriptor that becomes readable when every query is to end at
// once (-1: none; it is not read).
struct NetQueryWatch {
    std::function<bool(const std::string &address)> answeredElsewhere;
    int stopFd = -1;
};

/* The same with a timing of each address's own; the devices that answered,
 * in the order of the queries, go to *found (emptied first), and, when
 * outcomes is given, what became of each query, in their order. All are
 * asked side by side on one socket, however many they are: the call takes
 * as long as the longest timing at most. */
void Net_QueryScanners(const std::vector<NetQuery> &queries, std::vector<NetFound> *found,
                       const NetQueryWatch *watch = nullptr,
                       std::vector<NetQueryOutcome> *outcomes = nullptr);
#endif

#endif
