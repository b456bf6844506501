/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// SNMPResponseType on any datagram: the first byte picks the binding. The
// outputs asked for change nothing about the answer, an index below 0 is
// the first binding, and a binding's name comes out as dotted text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/snmp_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const INT32 index = static_cast<INT32>(data[0] % 8) - 1;
    // The message alone, in a block of its own size, so that any read past
    // its end is caught.
    std::vector<UINT8> message(data + 1, data + size);
    const INT32 len = static_cast<INT32>(message.size());
    std::vector<char> name(4 * message.size() + 1, 0);
    INT32 requestID = 0;
    const INT32 type = SNMPResponseType(message.data(), len, index, &requestID, name.data());
    if (SNMPResponseType(message.data(), len, index, nullptr, nullptr) != type)
        abort();
    if (index < 0 && SNMPResponseType(message.data(), len, 0, nullptr, nullptr) != type)
        abort();
    if (type != SNMPTypeError) {
        const void *end = memchr(name.data(), '\0', name.size());
        if (end == nullptr)
            abort();
        for (const char *p = name.data(); p != end; ++p) {
            if ((*p < '0' || *p > '9') && *p != '.')
                abort();
        }
    }
    return 0;
}
