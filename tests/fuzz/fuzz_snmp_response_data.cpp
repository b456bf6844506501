/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// SNMPResponseData on any datagram: the first byte picks the binding, the
// second the size of the output buffer. It fails wherever SNMPResponseType
// does (and also where only the value's content runs past the message, which
// SNMPResponseType does not look at); what it stores keeps the form of the
// value's type, within the buffer, touching nothing after what it reports.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/snmp_lite.h"

namespace
{

constexpr UINT8 kUnwritten = 0xA5;

bool unwritten_from(const UINT8 *output, size_t from, size_t size)
{
    for (size_t i = from; i < size; ++i) {
        if (output[i] != kUnwritten)
            return false;
    }
    return true;
}

// What a call that returned n may have left in output, for a value of this
// type.
bool stored_as_documented(INT32 type, INT32 n, const UINT8 *output, size_t outputSize)
{
    const bool untouched = unwritten_from(output, 0, outputSize);
    if (n == SNMPTypeError && untouched)
        return true; // any type, when the content runs past the message
    switch (type) {
    case SNMPTypeInteger:
    case SNMPTypeCounter:
    case SNMPTypeGauge:
    case SNMPTypeTimeTicks:
        return outputSize >= sizeof(INT32) && memcmp(output, &n, sizeof n) == 0 &&
               unwritten_from(output, sizeof n, outputSize);
    case SNMPTypeString:
        return n >= 0 && static_cast<size_t>(n) < outputSize && output[n] == '\0' &&
               unwritten_from(output, static_cast<size_t>(n) + 1, outputSize);
    case SNMPTypeObjectID: {
        if (n == 0 && untouched)
            return true; // an empty identifier
        if (n < 0 || static_cast<size_t>(n) >= outputSize || output[n] != '\0' ||
            strlen(reinterpret_cast<const char *>(output)) != static_cast<size_t>(n))
            return false;
        for (INT32 i = 0; i < n; ++i) {
            if ((output[i] < '0' || output[i] > '9') && output[i] != '.')
                return false;
        }
        return true;
    }
    default:
        return false; // a type it does not convert
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const INT32 index = static_cast<INT32>(data[0] % 8) - 1;
    const size_t outputSize = data[1];
    std::vector<UINT8> message(data + 2, data + size);
    const INT32 len = static_cast<INT32>(message.size());
    // An exact-size heap block: writing one byte too many is caught.
    UINT8 *output = static_cast<UINT8 *>(malloc(outputSize == 0 ? 1 : outputSize));
    memset(output, kUnwritten, outputSize == 0 ? 1 : outputSize);
    const INT32 n = SNMPResponseData(message.data(), len, index, output, outputSize);
    const INT32 type = SNMPResponseType(message.data(), len, index, nullptr, nullptr);
    if (type == SNMPTypeError ? n != SNMPTypeError || !unwritten_from(output, 0, outputSize)
                              : !stored_as_documented(type, n, output, outputSize))
        abort();
    free(output);
    return 0;
}
