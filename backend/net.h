/* The network backend: SNMP broadcast discovery of devices on the local IPv4
 * networks, the TCP channel to a device's scan port, a UDP channel to one
 * destination, and a one-shot SNMP query for a device's IEEE 1284 device ID.
 *
 * The TCP and UDP channels share one process-wide socket slot: at most one
 * of them is open at a time, and either close closes whatever it holds. */
#ifndef TAMRIK_BACKEND_NET_H
#define TAMRIK_BACKEND_NET_H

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

/* Connects the slot's socket (made when the slot is empty) to address:port,
 * waiting at most timeoutSeconds. A connection already there to this very
 * peer is kept; whatever else the slot holds (a connection to another
 * address or port, a UDP channel) is closed first. */
bool TCP_Connect(const char *address, int port, int timeoutSeconds);
/* Receives until size bytes are in buffer; the count, or 0 at the deadline
 * (the bytes received stay in the buffer). A peer that closes its side ends
 * the read at once with the count so far. */
size_t TCP_Read(unsigned char *buffer, size_t size, int timeoutSeconds);
/* Sends until size bytes are out or the deadline passes; the count sent. A
 * connection that is gone (reset, closed, never made) ends it at once. */
size_t TCP_Write(const unsigned char *data, size_t size, int timeoutSeconds);
void TCP_Close(void);

/* Sets the destination of the UDP channel; "255.255.255.255" makes it a
 * broadcast channel bound to an ephemeral port. */
bool UDP_Setup(const char *address, int port);
/* One datagram of at most size bytes from any sender: its length, or 0. */
size_t UDP_Read(unsigned char *buffer, size_t size, int timeoutSeconds);
/* One datagram to the destination set up: the count sent, or 0. */
size_t UDP_Write(const unsigned char *data, size_t size, int timeoutSeconds);
void UDP_Close(void);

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

/* The descriptor in the socket slot, -1 when it is empty (for tests). */
int NetSocketSlot();
#endif

#endif
