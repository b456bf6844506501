/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// An agent's answer to the discovery request, read into a device record, on
// any datagram: the first byte says whether the question was asked with the
// request id of the seeds (0x1234) or another. A record comes only from an
// answer to that request whose bindings name each of the four objects once
// and nothing else; its texts are printable ASCII within their fields, and
// its object id is numbers joined by dots.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "common/snmp_lite.h"
#include "transport/net_answer.h"

namespace
{

const INT32 kSeedRequestId = 0x1234;

const char *const kAsked[] = {
    "1.3.6.1.2.1.1.5.0",
    "1.3.6.1.2.1.1.2.0",
    "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1",
    "1.3.6.1.2.1.43.5.1.1.17.1",
};

template <size_t N> bool printable_field(const char (&field)[N])
{
    const void *end = memchr(field, '\0', N);
    if (end == nullptr)
        return false;
    for (const char *p = field; p != end; ++p)
        if (*p < 0x20 || *p > 0x7E)
            return false;
    return true;
}

bool is_object_id(const std::string &text)
{
    return !text.empty() && text.front() != '.' && text.back() != '.' &&
           text.find("..") == std::string::npos &&
           text.find_first_not_of("0123456789.") == std::string::npos;
}

// The answer names each object asked exactly once, and nothing else.
bool names_the_four(UINT8 *message, INT32 len)
{
    std::vector<char> name(4 * static_cast<size_t>(len) + 1);
    int seen[4] = {};
    INT32 i = 0;
    for (; SNMPResponseType(message, len, i, nullptr, name.data()) != SNMPTypeError; ++i) {
        bool asked = false;
        for (int k = 0; k < 4; ++k)
            if (strcmp(name.data(), kAsked[k]) == 0) {
                seen[k]++;
                asked = true;
            }
        if (!asked)
            return false;
    }
    return i == 4 && seen[0] == 1 && seen[1] == 1 && seen[2] == 1 && seen[3] == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > kNetAnswerSize + 1)
        return 0;
    const INT32 asked = (data[0] & 1) != 0 ? kSeedRequestId + 1 : kSeedRequestId;
    std::vector<UINT8> message(data + 1, data + size);
    const INT32 len = static_cast<INT32>(message.size());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(kNetSnmpPort);
    from.sin_addr.s_addr = htonl(0x0A4D0101);

    NetFound found;
    if (!NetReadAnswer(message.data(), len, asked, from, found))
        return 0;
    INT32 id = 0;
    if (SNMPResponseType(message.data(), len, 0, &id, nullptr) == SNMPTypeError || id != asked)
        abort();
    if (!NetIsAnswerTo(message.data(), len, from, asked) || !names_the_four(message.data(), len))
        abort();
    const VELKOR_Scanner &r = found.record;
    if (!printable_field(r.brandName) || !printable_field(r.modelName) ||
        !printable_field(r.serial) || !printable_field(r.deviceURI) ||
        !printable_field(r.ipaddress) || !is_object_id(found.objectId))
        abort();
    NetFound again;
    if (NetReadAnswer(message.data(), len, asked + 2, from, again))
        abort();
    return 0;
}
