/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The question of network discovery and an agent's answer to it: the four
 * objects asked, the answer read into a device record when it comes from a
 * supported device, and the value lookup in an IEEE 1284 device ID. Shared
 * by the broadcast (net_broadcast) and the unicast queries (net_query). */
#ifndef TAMRIK_TRANSPORT_NET_ANSWER_H
#define TAMRIK_TRANSPORT_NET_ANSWER_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "common/snmp_lite.h"
#include "include/velkor_types.h"

// The agents' port, and the scan channel's port of every network record.
constexpr int kNetSnmpPort = 161;
constexpr int kNetScanPort = 53010;
// Room for one request, and for one datagram received.
constexpr size_t kNetRequestSize = 1024;
constexpr size_t kNetAnswerSize = 2048;

// The object of the IEEE 1284 device ID, also asked on its own.
extern char kNetDeviceIdOid[];

// A device that network discovery found: its record, and the object id
// (sysObjectID.0, dotted decimal) it answered with.
struct NetFound {
    VELKOR_Scanner record;
    std::string objectId;
};

/* A request id for one question: new each time, never 0, so that an
 * answer to another question (or one made up by a host that never saw the
 * question) does not pass for the answer to this one. */
INT32 NetNewRequestId();

/* The discovery request (sysName.0, sysObjectID.0, the 1284 device ID and
 * prtGeneralSerialNumber.1) with requestId, in request, which holds
 * kNetRequestSize bytes; its length. */
size_t NetBuildQuestion(UINT8 *request, INT32 requestId);

/* Whether a datagram is an agent's answer to the question asked with
 * requestId: from port 161, a well-formed GetResponse without error, with
 * that request id. */
bool NetIsAnswerTo(UINT8 *answer, ssize_t size, const sockaddr_in &from, INT32 requestId);

/* The record of a datagram received from `from` when it is a supported
 * device's answer to the discovery request asked with requestId; false for
 * anything else. The answer must name each of the four objects once, in
 * any order, and nothing else; the object id must be numbers joined by
 * dots. Every text is cleaned (NetCleanText) before it is logged or put
 * into the record. */
bool NetReadAnswer(UINT8 *answer, INT32 size, INT32 requestId, const sockaddr_in &from,
                   NetFound &found);

/* Makes a text from the network safe to list, log and keep: every byte that
 * is not printable ASCII (control characters, DEL, anything above 0x7E)
 * becomes '?'. */
void NetCleanText(char *text, size_t length);

/* Receives one datagram and says so in the log, the same way for every
 * query of this layer. */
ssize_t NetReceiveAnswer(int fd, UINT8 *answer, size_t size, sockaddr_in &from, int flags = 0);

/* "%d.%d.%d.%d" of an address in network order, most significant byte
 * first. */
void NetFormatAddress(char *text, size_t size, in_addr address);

/* The value of key in an IEEE 1284 device-ID string ("MFG:x;MDL:y;"), in a
 * new zero-filled block of 512 bytes that the caller frees, or null when the
 * key does not occur. */
char *GetValueFrom1284DeviceID(const char *device1284String, const char *key);

#endif
