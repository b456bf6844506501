/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* What the network channels and discovery share: sockets that do not
 * outlive exec, owned sockets, socket time-outs, pauses and IPv4 addresses. */
#ifndef TAMRIK_TRANSPORT_NET_SOCKET_H
#define TAMRIK_TRANSPORT_NET_SOCKET_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

namespace net
{

// A new IPv4 socket of the type and protocol, close-on-exec; -1 on failure.
int open_socket(int type, int protocol);

// A pause of ms milliseconds.
void pause_ms(int ms);

// Sets the receive or send time-out (SO_RCVTIMEO, SO_SNDTIMEO) to whole
// seconds; false when the system refuses.
bool set_timeout(int fd, int option, int seconds);

// The IPv4 address (in network order) and port as a socket address.
sockaddr_in ipv4_address(in_addr_t address, int port);

// One datagram to `to`, never raising SIGPIPE; sendto's result.
ssize_t send_to(int fd, const void *data, size_t size, const sockaddr_in &to);

// A socket owned for the length of one call.
class Socket
{
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const
    {
        return fd_;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

} // namespace net

#endif
