/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Hand-made BER messages for the SNMP tests: an item is a tag, its length
// octets and its content.
#ifndef TAMRIK_TESTS_NET_BER_H
#define TAMRIK_TESTS_NET_BER_H

#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ber(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (; n != 0; n >>= 8)
            len.insert(len.begin(), static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

struct Binding {
    Bytes name;  // OBJECT IDENTIFIER content
    Bytes value; // the whole value item
};

// A GetResponse with these bindings (community "rdcomm").
inline Bytes get_response(const std::vector<Binding> &bindings, uint8_t errorStatus = 0,
                          uint8_t errorIndex = 0, Bytes requestId = {0x00})
{
    Bytes list;
    for (const Binding &b : bindings) {
        Bytes one = ber(0x30, cat({ber(0x06, b.name), b.value}));
        list.insert(list.end(), one.begin(), one.end());
    }
    Bytes pdu = ber(0xA2, cat({ber(0x02, requestId), ber(0x02, {errorStatus}),
                               ber(0x02, {errorIndex}), ber(0x30, list)}));
    return ber(0x30, cat({ber(0x02, {0x00}), ber(0x04, text("rdcomm")), pdu}));
}

// The content of the request id of a GetRequest (empty when the datagram is
// none), so that a made-up answer can carry it back as an agent does.
inline Bytes request_id_of(const uint8_t *request, size_t size)
{
    // One item's header at `at`: its tag, and its content's place.
    auto item = [&](size_t at, uint8_t *tag, size_t *content, size_t *length) {
        if (at + 2 > size || (request[at + 1] & 0x80) != 0)
            return false;
        *tag = request[at];
        *length = request[at + 1];
        *content = at + 2;
        return *content + *length <= size;
    };
    uint8_t tag = 0;
    size_t content = 0, length = 0;
    // message, version, community, PDU, request id
    if (!item(0, &tag, &content, &length) || tag != 0x30)
        return {};
    size_t at = content;
    for (uint8_t want : {0x02, 0x04}) {
        if (!item(at, &tag, &content, &length) || tag != want)
            return {};
        at = content + length;
    }
    if (!item(at, &tag, &content, &length) || tag != 0xA0 ||
        !item(content, &tag, &content, &length) || tag != 0x02)
        return {};
    return Bytes(request + content, request + content + length);
}

// OBJECT IDENTIFIER content of a dotted text.
inline Bytes oid(const std::string &dotted)
{
    std::vector<uint32_t> arcs;
    for (size_t at = 0; at < dotted.size();) {
        const size_t dot = std::min(dotted.find('.', at), dotted.size());
        arcs.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))));
        at = dot + 1;
    }
    Bytes out{static_cast<uint8_t>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); i++) {
        Bytes groups;
        for (uint32_t v = arcs[i];; v >>= 7) {
            groups.insert(groups.begin(),
                          static_cast<uint8_t>((v & 0x7F) | (groups.empty() ? 0 : 0x80)));
            if (v < 0x80)
                break;
        }
        out.insert(out.end(), groups.begin(), groups.end());
    }
    return out;
}

// 1.3.6.1.2.1.1.5.0
inline Bytes sys_name_oid()
{
    return {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00};
}

#endif
