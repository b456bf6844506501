/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The network channels: the TCP channel to a device's scan port and a UDP
 * channel to one destination.
 *
 * The TCP and UDP channels of one channel share its socket slot: at most one
 * of them is open at a time, and either close closes whatever it holds. The
 * exported functions work on the process's default channel
 * (transport/default_channel.cpp); a job has a channel of its own. */
#ifndef TAMRIK_TRANSPORT_NET_CHANNELS_H
#define TAMRIK_TRANSPORT_NET_CHANNELS_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}

#include <netinet/in.h>

#include <atomic>

/* The descriptor in the default channel's socket slot, -1 when it is empty
 * (for tests). */
int NetSocketSlot();

namespace tamrik
{

// The network side of one channel.
struct NetLink {
    NetLink() = default;
    ~NetLink(); // closes the slot
    NetLink(const NetLink &) = delete;
    NetLink &operator=(const NetLink &) = delete;

    int socket = -1;
    // Destination of the UDP channel and the local address of a broadcast one.
    sockaddr_in udp_peer{};
    sockaddr_in udp_local{};
    // The cancel flag of the job that owns the channel, or none: a wait
    // that has moved no byte yet gives up once it is up.
    const std::atomic<bool> *cancel = nullptr;
};

// The functions above, on the link's slot.
bool TcpConnect(NetLink &link, const char *address, int port, int timeoutSeconds);
size_t TcpRead(NetLink &link, unsigned char *buffer, size_t size, int timeoutSeconds);
size_t TcpWrite(NetLink &link, const unsigned char *data, size_t size, int timeoutSeconds);
void TcpClose(NetLink &link);
bool UdpSetup(NetLink &link, const char *address, int port);
size_t UdpRead(NetLink &link, unsigned char *buffer, size_t size, int timeoutSeconds);
size_t UdpWrite(NetLink &link, const unsigned char *data, size_t size, int timeoutSeconds);
void UdpClose(NetLink &link);

} // namespace tamrik
#endif

#endif
