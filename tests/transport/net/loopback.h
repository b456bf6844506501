/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Loopback peers for the network channel tests and the benchmark: a TCP
// listener that accepts one connection, and a bound UDP socket.
#ifndef TAMRIK_TESTS_NET_LOOPBACK_H
#define TAMRIK_TESTS_NET_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        reset();
    }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const
    {
        return fd_;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

inline sockaddr_in loopback_address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket of the given type bound to 127.0.0.1 on an ephemeral port
// (listening, for TCP).
inline Fd bound_loopback(int type)
{
    Fd fd(socket(AF_INET, type, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback_address(0);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return Fd();
    if (type == SOCK_STREAM && listen(fd.get(), 4) != 0)
        return Fd();
    return fd;
}

// A TCP socket bound to 127.0.0.1 that does not listen: its port refuses
// connections for as long as it is kept.
inline Fd refusing_loopback_port()
{
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback_address(0);
    bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

inline bool send_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

#endif
