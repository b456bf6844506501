/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/snmp_lite.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "common/debugtool.h"
#include "common/never_destroyed.h"

namespace
{

// ---------------------------------------------------------------------------
// The community setting: the one its user hands over, the default until then.
// Never destroyed: a host's exit handler may still build requests.
NeverDestroyed<std::string> gCommunity(SNMP_DEFAULT_COMMUNITY);

// ---------------------------------------------------------------------------
// Encoder. Items are emitted from the end of the message to its start, each
// one reversed, so that every length is known when it is written; the whole
// block is turned around at the end.

struct Emitter {
    UINT8 *out;
    size_t n;
    void byte(UINT8 b)
    {
        out[n++] = b;
    }
    void turn_from(size_t start)
    {
        std::reverse(out + start, out + n);
    }
};

void emit_length(Emitter &e, size_t len)
{
    if (len < 0x80) {
        e.byte(static_cast<UINT8>(len));
        return;
    }
    UINT8 count = 0;
    for (; len != 0; len >>= 8, count++)
        e.byte(static_cast<UINT8>(len & 0xFF));
    e.byte(static_cast<UINT8>(0x80 | count));
}

void emit_integer(Emitter &e, INT32 value)
{
    const size_t start = e.n;
    int64_t v = value;
    for (;;) {
        e.byte(static_cast<UINT8>(v & 0xFF));
        if (v >= -128 && v <= 127)
            break;
        v >>= 8;
    }
    emit_length(e, e.n - start);
    e.byte(SNMPTypeInteger);
}

// One sub-identifier in base 128, most significant group first (forward).
void put_subidentifier(Emitter &e, UINT32 v)
{
    UINT8 groups[5];
    int k = 0;
    do {
        groups[k++] = static_cast<UINT8>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (k-- > 0)
        e.byte(static_cast<UINT8>(groups[k] | (k != 0 ? 0x80 : 0)));
}

// Every character but '.' counts as a decimal digit; arcs wrap modulo 2^32.
void emit_object_id(Emitter &e, const char *text)
{
    const size_t start = e.n;
    UINT32 arcs = 0, first = 0, arc = 0;
    for (const char *p = text;; p++) {
        if (*p == '.' || *p == '\0') {
            if (arcs == 0)
                first = arc;
            else if (arcs == 1)
                put_subidentifier(e, 40u * first + arc);
            else
                put_subidentifier(e, arc);
            arcs++;
            arc = 0;
            if (*p == '\0')
                break;
        } else {
            arc = arc * 10u + (static_cast<UINT32>(static_cast<unsigned char>(*p)) - '0');
        }
    }
    if (arcs == 1)
        put_subidentifier(e, 40u * first);
    e.turn_from(start);
    emit_length(e, e.n - start);
    e.byte(SNMPTypeObjectID);
}

INT32 SNMPBuildPacketMulti(UINT8 *output, UINT8 type, char **properties, INT32 requestID)
{
    Emitter e{output, 0};
    size_t count = 0;
    while (properties != nullptr && properties[count] != nullptr)
        count++;
    for (size_t i = count; i-- > 0;) {
        const size_t binding = e.n;
        e.byte(0x00);
        e.byte(SNMPTypeNull);
        emit_object_id(e, properties[i]);
        emit_length(e, e.n - binding);
        e.byte(SNMPTypeSequence);
    }
    emit_length(e, e.n);
    e.byte(SNMPTypeSequence);
    emit_integer(e, 0); // error index
    emit_integer(e, 0); // error status
    emit_integer(e, requestID);
    emit_length(e, e.n);
    e.byte(type);
    const std::string &community = SNMPCommunity();
    for (size_t i = community.size(); i-- > 0;)
        e.byte(static_cast<UINT8>(community[i]));
    emit_length(e, community.size());
    e.byte(SNMPTypeString);
    emit_integer(e, 0); // version: SNMPv1
    emit_length(e, e.n);
    e.byte(SNMPTypeSequence);
    e.turn_from(0);
    return static_cast<INT32>(e.n);
}

// ---------------------------------------------------------------------------
// Decoding, shared by the parsers and the dump. Positions are offsets from the
// start of the data, so that a length pointing far beyond it is harmless.

struct Cursor {
    const UINT8 *data;
    uint64_t pos;
    uint64_t end;
    UINT32 type;
    UINT32 length; // an indefinite length (0x80) keeps the previous value
};

// Reads one item header at pos and moves past it; false when the header does
// not fit before end.
bool parseItem(Cursor &c)
{
    if (c.pos >= c.end)
        return false;
    const UINT8 first = c.data[c.pos++];
    if ((first & 0x1F) == 0x1F) {
        UINT32 tag = 0;
        UINT8 b;
        do {
            if (c.pos >= c.end)
                return false;
            b = c.data[c.pos++];
            tag = (tag << 7) | (b & 0x7F);
        } while ((b & 0x80) != 0);
        c.type = tag;
    } else {
        c.type = first;
    }
    if (c.pos >= c.end)
        return false;
    const UINT8 len = c.data[c.pos++];
    if (len < 0x80) {
        c.length = len;
    } else if (len > 0x80) {
        const UINT32 count = len & 0x7F;
        if (c.end - c.pos < count)
            return false;
        UINT32 v = 0;
        for (UINT32 i = 0; i < count; i++)
            v = (v << 8) | c.data[c.pos++];
        c.length = v;
    }
    return true;
}

// The content fits between pos and end.
bool content_fits(const Cursor &c)
{
    return c.length <= c.end - c.pos;
}

bool skip_content(Cursor &c)
{
    if (!content_fits(c))
        return false;
    c.pos += c.length;
    return true;
}

// Big-endian two's complement, low 32 bits kept.
INT32 parseBase256(const UINT8 *content, uint64_t len)
{
    UINT32 v = (content[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
    for (uint64_t i = 0; i < len; i++)
        v = (v << 8) | content[i];
    return static_cast<INT32>(v);
}

// Appends formatted text to a buffer of cap bytes, always terminated; what
// does not fit is dropped and noted.
struct Appender {
    char *out;
    size_t cap;
    size_t n;
    bool cut;
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        if (cap == 0) {
            cut = true;
            return;
        }
        va_list args;
        va_start(args, format);
        const int wrote = vsnprintf(out + n, cap - n, format, args);
        va_end(args);
        if (wrote < 0)
            return;
        if (static_cast<size_t>(wrote) >= cap - n) {
            n = cap - 1;
            cut = true;
        } else {
            n += static_cast<size_t>(wrote);
        }
    }
};

// Dotted text of an OBJECT IDENTIFIER's content: the first byte gives the
// first two arcs, then one arc per base-128 sub-identifier; one that runs
// past the content ends the text.
void parseObjectID(Appender &a, const UINT8 *content, uint64_t len)
{
    if (len == 0)
        return;
    a.add("%d.%d", content[0] / 40, content[0] % 40);
    uint64_t i = 1;
    while (i < len) {
        UINT32 v = 0;
        bool whole = false;
        while (i < len) {
            const UINT8 b = content[i++];
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                whole = true;
                break;
            }
        }
        if (!whole)
            break;
        a.add(".%lu", static_cast<unsigned long>(v));
    }
}

// An INTEGER field of the message header that must be 0. A zero-length
// INTEGER is no valid encoding of any value and is refused.
bool zero_integer(Cursor &c)
{
    if (!parseItem(c) || c.type != SNMPTypeInteger || c.length == 0 || !content_fits(c))
        return false;
    const INT32 v = parseBase256(c.data + c.pos, c.length);
    c.pos += c.length;
    return v == 0;
}

// Walks a GetResponse up to the name of binding index; on success the cursor
// stands at the start of the name's content.
bool find_binding(Cursor &c, INT32 index, INT32 *requestID)
{
    if (c.data == nullptr || c.end == 0)
        return false;
    if (!parseItem(c) || c.type != SNMPTypeSequence)
        return false;
    if (!zero_integer(c)) // version
        return false;
    if (!parseItem(c) || !skip_content(c)) // community
        return false;
    if (!parseItem(c) || c.type != SNMPTypeGetResponse)
        return false;
    if (!parseItem(c) || c.type != SNMPTypeInteger || !content_fits(c))
        return false;
    if (requestID != nullptr && c.length != 0)
        *requestID = parseBase256(c.data + c.pos, c.length);
    c.pos += c.length;
    if (!zero_integer(c) || !zero_integer(c)) // error status, error index
        return false;
    if (!parseItem(c) || c.type != SNMPTypeSequence)
        return false;
    for (INT32 i = 0; i < index; i++) {
        if (!parseItem(c) || c.type != SNMPTypeSequence)
            return false;
        if (!parseItem(c) || c.type != SNMPTypeObjectID || !skip_content(c))
            return false;
        if (!parseItem(c) || !skip_content(c))
            return false;
        if (c.pos >= c.end)
            return false;
    }
    if (!parseItem(c) || c.type != SNMPTypeSequence)
        return false;
    return parseItem(c) && c.type == SNMPTypeObjectID;
}

// ---------------------------------------------------------------------------
// Dumps. The cursor is shared by the unit; it never passes the end that the
// capacity of the input allows.

char *gOutputMark = nullptr;
Appender gOut{nullptr, 0, 0, false};

void start_output(char *output, INT32 len)
{
    gOut = Appender{output, SNMPPrintOutputSize(len), 0, false};
    gOutputMark = output;
}

INT32 end_output()
{
    gOutputMark = gOut.out + gOut.n;
    return static_cast<INT32>(gOut.n);
}

void indent(UINT32 depth)
{
    gOut.add("%*s", static_cast<int>(depth * 2), "");
}

void printHexBuf(const UINT8 *data, uint64_t len, UINT32 depth)
{
    static const char digits[] = "0123456789ABCDEF";
    for (uint64_t line = 0; line < len; line += 16) {
        char hex[41];
        char text[18];
        size_t h = 0, t = 0;
        for (int i = 0; i < 16; i++) {
            const bool present = line + static_cast<uint64_t>(i) < len;
            const UINT8 b = present ? data[line + static_cast<uint64_t>(i)] : 0;
            hex[h++] = present ? digits[b >> 4] : ' ';
            hex[h++] = present ? digits[b & 0x0F] : ' ';
            text[t++] = !present ? ' ' : (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
            if (i % 2 == 1 && i != 15)
                hex[h++] = ' ';
            if (i == 7) {
                hex[h++] = ' ';
                text[t++] = ' ';
            }
        }
        hex[h] = '\0';
        text[t] = '\0';
        indent(depth);
        gOut.add("%s  %s\n", hex, text);
    }
}

const char *type_name(UINT32 type)
{
    switch (type) {
    case SNMPTypeInteger:
        return "Integer";
    case SNMPTypeCounter:
        return "Counter";
    case SNMPTypeGauge:
        return "Gauge";
    case SNMPTypeTimeTicks:
        return "TimeTicks";
    case SNMPTypeString:
        return "String";
    case SNMPTypeObjectID:
        return "ObjectID";
    case SNMPTypeSequence:
        return "Sequence";
    case SNMPTypeGetRequest:
        return "Get-Request";
    case SNMPTypeGetNextRequest:
        return "Get-Next-Request";
    case SNMPTypeGetResponse:
        return "Get-Response";
    case SNMPTypeSetRequest:
        return "Set-Request";
    case SNMPTypeTrap:
        return "Trap";
    default:
        return nullptr;
    }
}

constexpr int kPrintLevels = 256;

} // namespace

const std::string &SNMPCommunity()
{
    return *gCommunity;
}

bool SNMPSetCommunity(const std::string &community) noexcept
{
    if (community.empty() || community.size() > SNMP_COMMUNITY_MAX)
        return false;
    try {
        *gCommunity = community;
    } catch (const std::bad_alloc &) {
        return false; // the string keeps its earlier value
    }
    return true;
}

bool SNMPPrintTruncated()
{
    return gOut.cut;
}

extern "C" {

INT32 SNMPBuildGetRequest(UINT8 *output, char *property, INT32 requestID)
{
    char *list[2] = {property, nullptr};
    return SNMPBuildPacketMulti(output, SNMPTypeGetRequest, list, requestID);
}

INT32 SNMPBuildGetRequestMulti(UINT8 *output, char **properties, INT32 requestID)
{
    return SNMPBuildPacketMulti(output, SNMPTypeGetRequest, properties, requestID);
}

INT32 SNMPBuildGetNextRequest(UINT8 *output, char *property, INT32 requestID)
{
    char *list[2] = {property, nullptr};
    return SNMPBuildPacketMulti(output, SNMPTypeGetNextRequest, list, requestID);
}

INT32 SNMPBuildGetNextRequestMulti(UINT8 *output, char **properties, INT32 requestID)
{
    return SNMPBuildPacketMulti(output, SNMPTypeGetNextRequest, properties, requestID);
}

INT32 SNMPResponseType(UINT8 *data, INT32 len, INT32 index, INT32 *requestID, char *mibString)
{
    Cursor c{data, 0, len > 0 ? static_cast<uint64_t>(len) : 0, 0, 0};
    if (!find_binding(c, index, requestID) || !content_fits(c))
        return SNMPTypeError;
    if (mibString != nullptr) {
        Appender a{mibString, 4 * static_cast<size_t>(c.length) + 1, 0, false};
        a.out[0] = '\0';
        parseObjectID(a, data + c.pos, c.length);
    }
    c.pos += c.length;
    if (!parseItem(c))
        return SNMPTypeError;
    return static_cast<INT32>(c.type);
}

INT32 SNMPResponseData(UINT8 *data, INT32 len, INT32 index, void *output, size_t outputSize)
{
    Cursor c{data, 0, len > 0 ? static_cast<uint64_t>(len) : 0, 0, 0};
    if (output == nullptr || !find_binding(c, index, nullptr) || !skip_content(c))
        return SNMPTypeError;
    if (!parseItem(c) || !content_fits(c))
        return SNMPTypeError;
    const UINT8 *content = data + c.pos;
    switch (c.type) {
    case SNMPTypeInteger:
    case SNMPTypeCounter:
    case SNMPTypeGauge:
    case SNMPTypeTimeTicks: {
        if (c.length == 0 || outputSize < sizeof(INT32))
            return SNMPTypeError;
        const INT32 v = parseBase256(content, c.length);
        memcpy(output, &v, sizeof v);
        return v;
    }
    case SNMPTypeString: {
        if (outputSize == 0)
            return SNMPTypeError;
        const size_t n = std::min<uint64_t>(c.length, outputSize - 1);
        memcpy(output, content, n);
        static_cast<char *>(output)[n] = '\0';
        return static_cast<INT32>(n);
    }
    case SNMPTypeObjectID: {
        if (c.length == 0)
            return 0;
        if (outputSize == 0)
            return SNMPTypeError;
        Appender a{static_cast<char *>(output), outputSize, 0, false};
        a.out[0] = '\0';
        parseObjectID(a, content, c.length);
        return static_cast<INT32>(a.n);
    }
    default:
        return SNMPTypeError;
    }
}

size_t SNMPPrintOutputSize(INT32 len)
{
    if (len < 0)
        return 0;
    return static_cast<size_t>(len) * SNMP_PRINT_BYTES_PER_INPUT + 1;
}

INT32 SNMPPrintBuffer(char *output, UINT8 *data, INT32 len)
{
    if (output == nullptr || data == nullptr || len <= 0)
        return 0;
    start_output(output, len);
    printHexBuf(data, static_cast<uint64_t>(len), 0);
    return end_output();
}

INT32 SNMPPrintPacket(char *output, UINT8 *data, INT32 len)
{
    if (output == nullptr || data == nullptr || len <= 0)
        return 0;
    start_output(output, len);
    Cursor c{data, 0, static_cast<uint64_t>(len), 0, 0};
    uint64_t ends[kPrintLevels];
    UINT32 depth = 0;
    ends[0] = c.end;
    while (c.pos < c.end) {
        // A header cut off by the end of the input ends the dump.
        if (!parseItem(c))
            break;
        const uint64_t available = std::min<uint64_t>(c.length, c.end - c.pos);
        const UINT8 *content = data + c.pos;
        const char *name = type_name(c.type);
        indent(depth);
        switch (c.type) {
        case SNMPTypeInteger:
        case SNMPTypeCounter:
        case SNMPTypeGauge:
        case SNMPTypeTimeTicks: {
            // Only the bytes present are read; an empty number prints as 0.
            const INT32 n = available != 0 ? parseBase256(content, available) : 0;
            gOut.add("%s (%d) = 0x%02x = %ld\n", name, static_cast<INT32>(c.length),
                     static_cast<UINT32>(n), static_cast<long>(n));
            c.pos += c.length;
            break;
        }
        case SNMPTypeString:
            gOut.add("%s = \"%.*s\"\n", name, static_cast<int>(available),
                     reinterpret_cast<const char *>(content));
            c.pos += c.length;
            break;
        case SNMPTypeNull:
            gOut.add("null\n");
            break;
        case SNMPTypeObjectID:
            // A space keeps the length apart from the dotted text.
            gOut.add("%s = %d", name, static_cast<INT32>(c.length));
            if (available != 0) {
                gOut.add(" ");
                parseObjectID(gOut, content, available);
            }
            gOut.add("\n");
            c.pos += c.length;
            break;
        case SNMPTypeSequence:
        case SNMPTypeGetRequest:
        case SNMPTypeGetNextRequest:
        case SNMPTypeGetResponse:
        case SNMPTypeSetRequest:
        case SNMPTypeTrap:
            if (depth + 1 < kPrintLevels) {
                gOut.add("%s {\n", name);
                depth++;
                ends[depth] = c.pos + c.length;
                break;
            }
            // Nested deeper than the stack: shown as bytes, like an item of
            // unknown type.
            [[fallthrough]];
        default:
            gOut.add("0x%x (%d)\n", c.type, static_cast<INT32>(c.length));
            printHexBuf(content, available, depth + 1);
            c.pos += c.length;
            break;
        }
        while (depth > 0 && c.pos >= ends[depth]) {
            depth--;
            indent(depth);
            gOut.add("}\n");
        }
    }
    return end_output();
}

} // extern "C"
