/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The device listing of the SANE entry points: the one that does not wait for
 * what it already knows.
 *
 * A listing asks the network printers that earlier listings found (the
 * user's printer cache, common/printer_cache.h, and what this process found)
 * by unicast, all at once, together with the device lines of tamrik.conf,
 * and lists those that answer, after the USB printers and before the
 * configured ones. It waits for each as long as a unicast query lasts, or
 * until the broadcast has heard it: a listing in which every remembered
 * printer answers takes as long as their answers, one in which a printer
 * is switched off the query's time. The broadcast runs in the background
 * from the first listing on, on a thread of its own: what it finds joins
 * the listing that is running or, when that one has returned, the next one
 * (asked by unicast then), and the cache. A listing in which no remembered
 * or configured printer answered waits until the broadcast's answers have
 * stopped coming for a short quiet time after its last copy; the broadcast
 * goes on listening in the background. With `cache off` in tamrik.conf a
 * listing is Drv_get_devices.
 *
 * The listings run on the front end's thread, one at a time. EndListings
 * may come from another thread while one runs (a front end that quits
 * during a listing): the listing then ends at once, listing nothing, and
 * EndListings waits for it. The background thread touches nothing but its
 * own broadcast. */
#ifndef TAMRIK_DRIVER_LISTING_H
#define TAMRIK_DRIVER_LISTING_H

#include <string>
#include <vector>

#include "velkor_types.h"

namespace tamrik
{

// How long a listing waits for the remembered printers' answers, for the
// answers to the broadcast's first copy, and, when no known printer
// answered, for the broadcast's answers to stop.
struct ListingTimes {
    int rememberedMs = 2000;      // the whole query of a remembered printer
    int rememberedResendMs = 500; // another copy of the request after this long
    int broadcastAnswersMs = 200; // after the broadcast's first copy
    int quietMs = 500;            // without an answer, after the broadcast's last copy
    int mostMs = 20000;           // a whole listing, at the most
};

// Lists the devices as described above and makes them the registry (see
// Drv_get_devices for the list handed out and how long it stays readable).
// Returns the count.
int ListDevices(const VELKOR_Scanner **device_list);

// Ends a listing that runs on another thread (within a few tens of
// milliseconds) and waits for it; stops the background broadcast, waits for
// its thread, and remembers what it found in the cache; then forgets
// everything the listings remembered in this process. In a child process
// made by fork after a listing, the parent's broadcast (whose thread the
// child does not have) is left alone. At sane_tamrik_exit.
void EndListings();

// Tests: other times (the defaults restored by EndListings), and whether the
// background broadcast is running.
void SetListingTimes(const ListingTimes &times);
bool BroadcastRunning();

} // namespace tamrik

#endif
