/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator's listeners share one way of opening their socket.
#ifndef TAMRIK_SIM_LISTEN_SOCKET_H
#define TAMRIK_SIM_LISTEN_SOCKET_H

#include <string>

namespace tamrik_sim
{

// Opens a socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to the IPv4
// `address` and `port` (0 picks a free one); a stream socket also listens.
// Returns the descriptor and stores the bound port, or returns -1 and, when
// `error` is given, says what failed.
int open_listen_socket(int type, const std::string &address, int port, int *bound_port,
                       std::string *error);

} // namespace tamrik_sim

#endif
