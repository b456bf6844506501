/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Byte strings for wire tests: written as hex text, joined, printed.
#ifndef TAMRIK_TESTS_SIM_BYTES_H
#define TAMRIK_TESTS_SIM_BYTES_H

#include <stdio.h>

#include <initializer_list>
#include <string>

#include "tools/sim/device_model.h"
#include "velkor_types.h"
#include "velkor_wire.h"

using tamrik_sim::Bytes;

// Builds byte strings from hex text, joins them and prints them back, so that wire traffic can be
// compared in a readable form. The command constants and the scan-information command are made
// with hex(), and tests join them with concat() to get the whole exchange they expect. Passing
// both sides through dump() makes a mismatch show as text such as "53 6C 00".
inline Bytes hex(const char *text)
{
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        // Other characters are skipped, even inside a byte: "5 3" still gives 0x53. A single digit
        // left at the end is dropped, so "53 6" gives one byte.
        if (d < 0)
            continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The fixed commands as the device receives them.
inline const Bytes kLock = hex("53 6C 00 00 00 00 00 00");
inline const Bytes kUnlock = hex("53 75 00 00 00 00 00 00");
inline const Bytes kAdf = hex("53 66 00 00 00 00 00 00");
inline const Bytes kAbort = hex("53 61 00 00 00 00 00 00");

// The 168 bytes a scan-information command with this record puts on the wire.
inline Bytes scan_info_command(const SCANINFO &info)
{
    // The record's bytes follow the 8 header bytes just as they lie in memory, so the expected
    // command depends on the layout of SCANINFO.
    Bytes b = hex("53 69 00 00 00 00 00 00");
    const auto *p = reinterpret_cast<const uint8_t *>(&info);
    b.insert(b.end(), p, p + sizeof info);
    return b;
}

// Scan parameters of a small page at the origin.
inline VELKOR_ScanParam page_params(int source, int color, unsigned dpi, unsigned width,
                                    unsigned height)
{
    VELKOR_ScanParam p{};
    p.ScanSource = source;
    p.ScanColor = color;
    p.xResolution = dpi;
    p.yResolution = dpi;
    p.widthPixel = width;
    p.heightPixel = height;
    return p;
}

inline std::string dump(const Bytes &b)
{
    std::string out;
    char tmp[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(tmp, sizeof tmp, "%02X", b[i]);
        // The space goes before all bytes but the first, which leaves none at the end.
        if (i != 0)
            out += ' ';
        out += tmp;
    }
    return out;
}

#endif
