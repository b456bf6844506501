/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The reading of tamrik.conf on any text: whatever the lines hold, the
// community is empty or 1 to SNMP_COMMUNITY_MAX bytes, and every device is
// the dotted IPv4 address of one host, in its usual form, named once. Bad
// lines are reported to the debug log, which is on (to /dev/null).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "common/config.h"
#include "common/debugtool.h"
#include "common/snmp_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = [] {
        FILE *f = fopen("/dev/null", "w");
        px_dbg_start(nullptr, nullptr, f);
        return f;
    }();
    (void)sink;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const TamrikSettings s = TamrikParseSettings(text, "fuzz.conf");
    if (s.community.size() > SNMP_COMMUNITY_MAX)
        abort();
    std::set<std::string> seen;
    for (const std::string &d : s.devices) {
        in_addr a{};
        char back[INET_ADDRSTRLEN];
        if (inet_pton(AF_INET, d.c_str(), &a) != 1 ||
            inet_ntop(AF_INET, &a, back, sizeof back) == nullptr || d != back)
            abort();
        const uint32_t h = ntohl(a.s_addr);
        if (h == INADDR_ANY || h == INADDR_BROADCAST || IN_MULTICAST(h) || IN_BADCLASS(h))
            abort();
        if (!seen.insert(d).second)
            abort();
    }
    return 0;
}
