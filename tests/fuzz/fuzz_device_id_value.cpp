/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// GetValueFrom1284DeviceID on any device-ID text and key: the first byte is
// the length of the key, the rest after it the device ID.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transport/net_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t keyLen = data[0] < size - 1 ? data[0] : size - 1;
    const std::string key(reinterpret_cast<const char *>(data + 1), keyLen);
    const std::string id(reinterpret_cast<const char *>(data + 1 + keyLen), size - 1 - keyLen);
    char *value = GetValueFrom1284DeviceID(id.c_str(), key.c_str());
    if (value != nullptr && strlen(value) > 511)
        abort();
    free(value);
    for (const char *k : {"MFG", "MDL", "MODEL"})
        free(GetValueFrom1284DeviceID(id.c_str(), k));
    return 0;
}
