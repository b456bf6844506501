/* Network discovery: SNMP broadcast discovery of devices on the local IPv4
 * networks, unicast queries of devices known by their address, and a
 * one-shot SNMP query for a device's IEEE 1284 device ID. */
#ifndef TAMRIK_BACKEND_NET_DISCOVERY_H
#define TAMRIK_BACKEND_NET_DISCOVERY_H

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

/* Asks the SNMP agent at address (UDP port 161) for the IEEE 1284 device ID;
 * on success device1284Id holds it, cut to size - 1 characters. Only answers
 * sent from that address and port count. */
bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The value of key in an IEEE 1284 device-ID string ("MFG:x;MDL:y;"), in a
 * new zero-filled block of 512 bytes that the caller frees, or null when the
 * key does not occur. */
char *GetValueFrom1284DeviceID(const char *device1284String, const char *key);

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
#endif

#endif
