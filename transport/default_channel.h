/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The process's default channel: the one conversation with a device that the
// exported transport functions (Device_*, TCP_*, UDP_*, USB_* of the data and
// control channels) hold between calls, as programs that call them expect.
// Nothing on the SANE layer's path uses it: a job has a channel of its own.
#ifndef TAMRIK_TRANSPORT_DEFAULT_CHANNEL_H
#define TAMRIK_TRANSPORT_DEFAULT_CHANNEL_H

#include "transport/channel.h"

namespace tamrik
{

Channel &DefaultChannel();

} // namespace tamrik

#endif
