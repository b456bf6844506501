/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The decoding of an IEEE 1284 device-ID reply as getUSB1284DeviceId gets it
// from the control transfer: the first three bytes give the caller's buffer
// size (2 to 131073, so that sizes whose low 16 bits are small, as the
// request's length field carries them, come up too), the rest is what the
// device sends. The device writes at most the request's length and never
// more than the buffer; the bytes of the buffer it does not write are stale.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "transport/usb_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t bufSize = 2 + (size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2] & 1) << 16);
    const uint8_t *reply = data + 3;
    const size_t replySize = size - 3;

    const size_t wLength = uint16_t(bufSize);
    size_t transferred = replySize < wLength ? replySize : wLength;
    if (transferred > bufSize)
        transferred = bufSize;

    // An exact-size heap block, so that a byte written or read past its end
    // is caught.
    char *buffer = static_cast<char *>(malloc(bufSize));
    memset(buffer, 'x', bufSize);
    memcpy(buffer, reply, transferred);

    const size_t length = tamrik::DecodeDeviceIdReply(buffer, bufSize, transferred);

    // The text fits with its terminator, and is exactly what the device sent
    // after the prefix: no stale byte shows through.
    if (length > bufSize - 2 || buffer[length] != 0)
        abort();
    if (length > 0 && (length + 2 > transferred || memcmp(buffer, reply + 2, length) != 0))
        abort();
    free(buffer);
    return 0;
}
