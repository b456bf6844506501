/* The device listing of the SANE entry points: the one that does not wait for
 * what it already knows.
 *
 * A listing asks the network printers that earlier listings found (the
 * user's printer cache, common/printer_cache.h, and what this process found)
 * by unicast, all at once, together with the device lines of tamrik.conf,
 * and lists those that answer within a short time, after the USB printers
 * and before the configured ones. The broadcast runs in the background from
 * the first listing on, on a thread of its own: what it finds joins the
 * listing that is running or, when that one has returned, the next one, and
 * the cache. A listing that has nothing from the network to show (no
 * remembered or configured printer answered, the broadcast found nothing
 * yet) waits for the broadcast, as Drv_get_devices does. With `cache off` in
 * tamrik.conf a listing is Drv_get_devices.
 *
 * Every function here runs on the front end's thread, one call at a time;
 * the background thread touches nothing but its own broadcast. */
#ifndef TAMRIK_DRIVER_LISTING_H
#define TAMRIK_DRIVER_LISTING_H

#include <string>
#include <vector>

#include "velkor_types.h"

namespace tamrik
{

// How long a listing waits for the remembered printers' answers, and for
// the answers to the broadcast's first copy.
struct ListingTimes {
    int rememberedMs = 400;       // the whole query of the remembered printers
    int rememberedResendMs = 150; // another copy of the request after this long
    int broadcastAnswersMs = 200; // after the broadcast's first copy
    int mostMs = 20000;           // a whole listing, at the most
};

// Lists the devices as described above and makes them the registry (see
// Drv_get_devices for the list handed out and how long it stays readable).
// Returns the count.
int ListDevices(const VELKOR_Scanner **device_list);

// Stops the background broadcast, waits for its thread, and remembers what
// it found in the cache; then forgets everything the listings remembered in
// this process. In a child process made by fork after a listing, the
// parent's broadcast (whose thread the child does not have) is left alone.
// At sane_tamrik_exit.
void EndListings();

// Tests: other times (the defaults restored by EndListings), and whether the
// background broadcast is running.
void SetListingTimes(const ListingTimes &times);
bool BroadcastRunning();

} // namespace tamrik

#endif
