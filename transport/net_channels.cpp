/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/net_channels.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common/cancel_watch.h"
#include "common/debugtool.h"
#include "common/timings.h"
#include "transport/net_socket.h"

namespace
{

using net::open_socket;
using net::pause_ms;
using net::set_timeout;

constexpr int kReceiveBufferSize = 65536;

int poll_pause_ms()
{
    return static_cast<int>(tamrik::Timing().poll_pause.count());
}

void close_slot(tamrik::NetLink &link)
{
    if (link.socket != -1)
        close(link.socket);
    link.socket = -1;
}

// True when the slot cannot serve as a TCP connection to `peer`: it holds
// a UDP channel, or a TCP connection to another address or port. A TCP
// socket that is not connected (yet) is taken as it is.
bool slot_leads_elsewhere(int fd, const sockaddr_in &peer)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return true;
    sockaddr_in now{};
    len = sizeof now;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&now), &len) != 0)
        return false;
    return now.sin_family != AF_INET || now.sin_addr.s_addr != peer.sin_addr.s_addr ||
           now.sin_port != peer.sin_port;
}

// The pause of a read that found nothing: it ends early when data arrives,
// so a fast peer is not held to one receive per pause.
void wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, poll_pause_ms());
}

void wait_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, poll_pause_ms());
}

// A wait for a connection to be made: the whole time at once, or in slices
// while a job's cancel flag is watched. Above 0 when the socket is ready.
int wait_connected(const std::atomic<bool> *cancel, pollfd *p, int wait_ms)
{
    if (cancel == nullptr)
        return poll(p, 1, wait_ms);
    const int slice = static_cast<int>(tamrik::kCancelSlice.count());
    for (int waited = 0;; waited += slice) {
        const int ready = poll(p, 1, wait_ms - waited < slice ? wait_ms - waited : slice);
        if (ready != 0 || waited + slice >= wait_ms)
            return ready;
        if (tamrik::CancelSeen(cancel))
            return 0;
    }
}

// A job that was cancelled stops waiting for a read or write that has not
// begun; one that has begun goes on, so that a record or a block is never
// cut in two and the channel stays in step with the device.
bool cancelled_before(const tamrik::NetLink &link, size_t count)
{
    return count == 0 && tamrik::CancelSeen(link.cancel);
}

} // namespace

namespace tamrik
{

NetLink::~NetLink()
{
    close_slot(*this);
}

bool TcpConnect(NetLink &link, const char *address, int port, int timeoutSeconds)
{
    DBG_INFO("TCP connect addrss=%s, port=%d\n", address != nullptr ? address : "(null)", port);
    if (address == nullptr)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = inet_addr(address);
    // A connection to another peer is ended first: reused, it would answer
    // for this one, and a scan channel opened after a control connection
    // would send the scan commands to the printer's print port.
    if (link.socket != -1 && slot_leads_elsewhere(link.socket, peer)) {
        DBG_INFO("TCP connect: closing the channel to another peer\n");
        close_slot(link);
    }
    if (link.socket == -1) {
        link.socket = open_socket(SOCK_STREAM, IPPROTO_TCP);
        if (link.socket == -1)
            return false;
    }
    int rcvbuf = kReceiveBufferSize;
    if (setsockopt(link.socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        return false;
    int flags = fcntl(link.socket, F_GETFL, 0);
    if (flags != -1)
        fcntl(link.socket, F_SETFL, flags | O_NONBLOCK);

    if (connect(link.socket, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0)
        return true;

    // A connect that fails at once (no route, a broadcast address, ...) has
    // nothing to wait for; a wait would find the dead socket writable.
    const int started = errno;
    bool ok = false;
    if (started == EINPROGRESS || started == EALREADY || started == EISCONN || started == EINTR) {
        // Readable, writable or an exceptional condition. poll, unlike an
        // fd_set, takes a descriptor of any number: a host with more than
        // FD_SETSIZE files open gets a socket above that limit.
        pollfd p{link.socket, POLLIN | POLLOUT | POLLPRI, 0};
        const int wait = timeoutSeconds < 0                ? 0
                         : timeoutSeconds > INT_MAX / 1000 ? INT_MAX
                                                           : timeoutSeconds * 1000;
        // The error number stays as connect and poll left it: the report
        // below shows it, and only an EAGAIN there keeps the socket.
        if (wait_connected(link.cancel, &p, wait) > 0) {
            int pending = 0;
            socklen_t len = sizeof pending;
            if (getsockopt(link.socket, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 &&
                pending == 0 && (p.revents & (POLLIN | POLLOUT)) != 0)
                ok = true;
        }
    }
    if (ok)
        return true;

    perror("Connect failed!");
    if (errno == EAGAIN)
        return true;
    close_slot(link);
    return false;
}

size_t TcpRead(NetLink &link, unsigned char *buffer, size_t size, int timeoutSeconds)
{
    if (buffer == nullptr || link.socket == -1)
        return 0;
    const time_t start = time(nullptr);
    size_t count = 0;
    long elapsed = 0;
    do {
        const ssize_t got = recv(link.socket, buffer + count, size - count, MSG_DONTWAIT);
        if (got > 0) {
            count += static_cast<size_t>(got);
        } else if (got < 0) {
            // Nothing there yet: wait for data, at most one pause.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                wait_readable(link.socket);
            else
                pause_ms(poll_pause_ms());
            if (cancelled_before(link, count)) {
                DBG_INFO("TCPRead: the job was cancelled\n");
                return 0;
            }
        } else if (size > count) {
            // The peer has closed its side: nothing more can come, whatever
            // the error number holds (right after the connect, EINPROGRESS).
            DBG_INFO("TCPRead: get size=0, and error:(%d)%s\n", errno, strerror(errno));
            return count;
        }
        elapsed = static_cast<long>(time(nullptr) - start);
    } while (count < size && elapsed < timeoutSeconds);

    if (elapsed >= timeoutSeconds) {
        DBG_WARN("TCPRead: timeout! error:(%d)%s\n", errno, strerror(errno));
        return 0;
    }
    return count;
}

size_t TcpWrite(NetLink &link, const unsigned char *data, size_t size, int timeoutSeconds)
{
    if (data == nullptr || link.socket == -1)
        return 0;
    const time_t start = time(nullptr);
    size_t count = 0;
    long elapsed = 0;
    do {
        // MSG_NOSIGNAL: a peer that has gone away fails the send instead of
        // raising SIGPIPE in the host program.
        const ssize_t sent =
            send(link.socket, data + count, size - count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            count += static_cast<size_t>(sent);
            DBG_INFO("TCPWrite: send %ld byte a time\n", static_cast<long>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full: wait until it drains, at most one
            // pause, rather than spinning.
            wait_writable(link.socket);
            if (cancelled_before(link, count))
                return 0;
        } else if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            // The connection is gone: no later attempt can succeed.
            DBG_WARN("TCPWrite: connection lost, error:(%d)%s\n", errno, strerror(errno));
            break;
        }
        elapsed = static_cast<long>(time(nullptr) - start);
    } while (count < size && elapsed < timeoutSeconds);

    if (elapsed >= timeoutSeconds)
        DBG_WARN("TCPWrite: timeout!\n");
    return count;
}

void TcpClose(NetLink &link)
{
    close_slot(link);
}

bool UdpSetup(NetLink &link, const char *address, int port)
{
    if (address == nullptr)
        return false;
    // inet_aton, unlike inet_addr, tells a bad text from 255.255.255.255, so
    // that a mistyped address cannot turn into a broadcast channel.
    in_addr converted{};
    if (inet_aton(address, &converted) == 0)
        return false;
    link.udp_peer = sockaddr_in{};
    link.udp_peer.sin_family = AF_INET;
    link.udp_peer.sin_port = htons(static_cast<uint16_t>(port));
    link.udp_peer.sin_addr = converted;

    if (link.socket == -1) {
        link.socket = open_socket(SOCK_DGRAM, IPPROTO_UDP);
        if (link.socket == -1)
            return false;
    }
    if (converted.s_addr != INADDR_BROADCAST)
        return true;

    int on = 1;
    if (setsockopt(link.socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        perror("setsockopt");
        return false;
    }
    link.udp_local = sockaddr_in{};
    link.udp_local.sin_family = AF_INET;
    link.udp_local.sin_port = 0;
    link.udp_local.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(link.socket, reinterpret_cast<const sockaddr *>(&link.udp_local),
                sizeof link.udp_local) == 0;
}

size_t UdpRead(NetLink &link, unsigned char *buffer, size_t size, int timeoutSeconds)
{
    if (buffer == nullptr || link.socket == -1)
        return 0;
    if (!set_timeout(link.socket, SO_RCVTIMEO, timeoutSeconds))
        return 0;
    const ssize_t got = recvfrom(link.socket, buffer, size, 0, nullptr, nullptr);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

size_t UdpWrite(NetLink &link, const unsigned char *data, size_t size, int timeoutSeconds)
{
    if (data == nullptr || link.socket == -1)
        return 0;
    if (!set_timeout(link.socket, SO_SNDTIMEO, timeoutSeconds))
        return 0;
    const ssize_t sent =
        sendto(link.socket, data, size, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&link.udp_peer), sizeof link.udp_peer);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

void UdpClose(NetLink &link)
{
    close_slot(link);
}

} // namespace tamrik
