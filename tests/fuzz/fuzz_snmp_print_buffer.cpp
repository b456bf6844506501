/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// SNMPPrintBuffer on any bytes, into exactly the capacity promised for them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/snmp_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    std::vector<UINT8> input(data, data + size);
    const INT32 len = static_cast<INT32>(size);
    const size_t capacity = SNMPPrintOutputSize(len);
    char *out = static_cast<char *>(malloc(capacity));
    const INT32 n = SNMPPrintBuffer(out, input.data(), len);
    // Every line is 60 characters for up to 16 bytes.
    if (n != static_cast<INT32>((size + 15) / 16 * 60) || SNMPPrintTruncated())
        abort();
    if (n > 0 && strlen(out) != static_cast<size_t>(n))
        abort();
    free(out);
    return 0;
}
