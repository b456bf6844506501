/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/net_socket.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace net
{

// Every socket is close-on-exec: a program that the host starts (a viewer,
// an OCR tool) must not keep the device's connection, and with it the
// device's lock, open after the job.
int open_socket(int type, int protocol)
{
    return socket(AF_INET, type | SOCK_CLOEXEC, protocol);
}

void pause_ms(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

bool set_timeout(int fd, int option, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

sockaddr_in ipv4_address(in_addr_t address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = address;
    return a;
}

ssize_t send_to(int fd, const void *data, size_t size, const sockaddr_in &to)
{
    return sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

} // namespace net
