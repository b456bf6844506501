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

/* The discovery request (sysName.0, sysObjectID.0, the 1284 device ID and
 * prtGeneralSerialNumber.1, with request id 0) in request, which holds
 * kNetRequestSize bytes; its length. */
size_t NetBuildQuestion(UINT8 *request);

/* The record of a datagram received from `from` when it is a supported
 * device's answer to the discovery request; false for anything else. */
bool NetReadAnswer(UINT8 *answer, INT32 size, const sockaddr_in &from, NetFound &found);

/* Whether a datagram is an agent's answer at all: from port 161, and a
 * well-formed GetResponse without error. */
bool NetIsAgentAnswer(UINT8 *answer, ssize_t size, const sockaddr_in &from);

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
