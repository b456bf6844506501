/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/snmp_responder.h"

#include "tools/sim/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tamrik_sim
{

namespace
{

// Answers SNMPv1 GetRequests over UDP from a fixed table of objects. A worker thread receives a
// datagram, has the BER code build a reply, queues it with a due time and sends what is due, so a
// delayed answer does not stop reception. Parsing walks nested elements with a bounds-checked
// cursor, and replies are built from the inside out because a BER length precedes its content. The
// object table and community are set at construction and only read afterwards; the last request is
// shared with callers under a mutex, while the queue belongs to the worker thread.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kGetRequest = 0xA0;
constexpr uint8_t kGetResponse = 0xA2;
constexpr int kNoSuchName = 2;

using Bytes = std::vector<uint8_t>;

// A cursor over one BER element list.
struct Reader {
    const uint8_t *p;
    size_t left;

    // Takes one element of the expected tag; its content goes to *content.
    bool take(uint8_t tag, const uint8_t **content, size_t *size)
    {
        // A failed take leaves the cursor and the outputs untouched.
        if (left < 2 || p[0] != tag)
            return false;
        size_t len = p[1];
        size_t head = 2;
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            // Accepts one to three length bytes and rejects the indefinite form (0x80). This check
            // also guarantees left >= head, so the subtraction further down cannot wrap. Example:
            // 30 82 01 2C gives a length of 300 and a head of 4.
            if (n == 0 || n > 3 || left < 2 + n)
                return false;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = (len << 8) | p[2 + i];
            head += n;
        }
        if (left - head < len)
            return false;
        *content = p + head;
        *size = len;
        // The cursor steps over the whole element, so the next call reads its sibling; to go
        // inside, callers start a new Reader on the content.
        p += head + len;
        left -= head + len;
        return true;
    }
};

bool read_int(const uint8_t *c, size_t n, long *out)
{
    if (n == 0 || n > 4)
        return false;
    // Starting from all one bits for a negative number extends the sign through the shifts: the
    // single byte FF yields -1, while 00 80 yields 128.
    long v = (c[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < n; ++i)
        v = static_cast<long>((static_cast<unsigned long>(v) << 8) | c[i]);
    *out = v;
    return true;
}

// Picks the shortest length form: 127 becomes 7F, 200 becomes 81 C8 and 300 becomes 82 01 2C. The
// longest form here has two length bytes, so content must stay within 65535 bytes.
void put_length(Bytes &out, size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

Bytes tlv(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes tlv_raw(uint8_t tag, const uint8_t *content, size_t size)
{
    return tlv(tag, Bytes(content, content + size));
}

Bytes integer(long v)
{
    // Minimal two's-complement form of a 32-bit value.
    const uint32_t u = static_cast<uint32_t>(v);
    Bytes c{static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    // A leading byte goes only if the next one carries the same sign. 128 starts as 00 00 00 80
    // and stops at 00 80, since a bare 80 would read as -128; zero keeps its one byte.
    while (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
        c.erase(c.begin());
    return tlv(kInteger, c);
}

void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

} // namespace

namespace ber
{
std::optional<Bytes> Answer(const uint8_t *request, size_t size, const std::string &community,
                            const std::map<std::string, SnmpValue> &objects);
} // namespace ber

namespace
{

// The answer to the request as if it had carried another request id: an
// answer that is right in every other way, but to another question.
std::optional<Bytes> answer_to_another(const uint8_t *request, size_t size,
                                       const std::string &community,
                                       const std::map<std::string, SnmpValue> &objects)
{
    // This walk only finds where the request id lies. Version and community are stepped over
    // unchecked, because ber::Answer checks them on the altered copy.
    Reader top{request, size};
    const uint8_t *msg, *c, *pdu;
    size_t msg_size, n, pdu_size;
    if (!top.take(kSequence, &msg, &msg_size))
        return std::nullopt;
    Reader m{msg, msg_size};
    if (!m.take(kInteger, &c, &n) || !m.take(kOctetString, &c, &n) ||
        !m.take(kGetRequest, &pdu, &pdu_size))
        return std::nullopt;
    Reader r{pdu, pdu_size};
    if (!r.take(kInteger, &c, &n) || n == 0)
        return std::nullopt;
    Bytes other(request, request + size);
    // c points into the request, so the difference is the offset of the id in the copy. XOR with a
    // nonzero mask is certain to change the byte (01 becomes 5B) and keeps its length, so the
    // enclosing lengths stay valid.
    other[static_cast<size_t>(c - request) + n - 1] ^= 0x5A;
    return ber::Answer(other.data(), other.size(), community, objects);
}

} // namespace

namespace ber
{

Bytes EncodeOid(const std::string &dotted)
{
    std::vector<unsigned long> arcs;
    const char *s = dotted.c_str();
    while (*s != '\0') {
        char *end = nullptr;
        if (*s < '0' || *s > '9')
            return {};
        arcs.push_back(strtoul(s, &end, 10));
        s = end;
        if (*s == '.')
            ++s;
        else if (*s != '\0')
            return {};
    }
    if (arcs.size() < 2 || arcs[0] > 2 || arcs[1] >= 40)
        return {};
    // The first two arcs share one byte: 1.3 becomes 43.
    Bytes out{static_cast<uint8_t>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        // Five groups of seven bits hold any 32-bit arc; the loop bound keeps n inside the array.
        uint8_t tmp[5];
        int n = 0;
        unsigned long v = arcs[i];
        do {
            tmp[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0 && n < 5);
        // The groups were collected lowest first and go out highest first, with the high bit set
        // on all but the last. Arc 2699 is 21 * 128 + 11 and becomes 95 0B.
        while (n > 0) {
            --n;
            out.push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
        }
    }
    return out;
}

std::string DecodeOid(const uint8_t *content, size_t size)
{
    if (size == 0)
        return {};
    std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
    unsigned long v = 0;
    // Stays true while the last byte read announces another one; content that ends in the middle
    // of an arc is malformed and gives an empty string.
    bool open = false;
    for (size_t i = 1; i < size; ++i) {
        v = (v << 7) | (content[i] & 0x7F);
        open = (content[i] & 0x80) != 0;
        if (!open) {
            out += "." + std::to_string(v);
            v = 0;
        }
    }
    return open ? std::string() : out;
}

// Checks the request from the outside in and gives up with no answer at the first element that
// does not fit. Once the bindings are parsed there is an answer, even if it only reports an error.
// Bytes after the outer sequence are ignored.
std::optional<Bytes> Answer(const uint8_t *request, size_t size, const std::string &community,
                            const std::map<std::string, SnmpValue> &objects)
{
    Reader top{request, size};
    const uint8_t *msg;
    size_t msg_size;
    if (!top.take(kSequence, &msg, &msg_size))
        return std::nullopt;
    Reader m{msg, msg_size};
    const uint8_t *c;
    size_t n;
    long version = -1;
    // Version 0 on the wire means SNMPv1.
    if (!m.take(kInteger, &c, &n) || !read_int(c, n, &version) || version != 0)
        return std::nullopt;
    if (!m.take(kOctetString, &c, &n) ||
        std::string(reinterpret_cast<const char *>(c), n) != community)
        return std::nullopt;
    const uint8_t *pdu;
    size_t pdu_size;
    if (!m.take(kGetRequest, &pdu, &pdu_size))
        return std::nullopt;
    Reader r{pdu, pdu_size};
    // The id is kept as raw bytes and echoed unchanged, so the host can match the answer whatever
    // encoding it chose.
    const uint8_t *reqid;
    size_t reqid_size;
    long ignored;
    if (!r.take(kInteger, &reqid, &reqid_size) || !r.take(kInteger, &c, &n) ||
        !read_int(c, n, &ignored) || !r.take(kInteger, &c, &n) || !read_int(c, n, &ignored))
        return std::nullopt;
    const uint8_t *list;
    size_t list_size;
    if (!r.take(kSequence, &list, &list_size))
        return std::nullopt;

    // Every binding of the request, answered or echoed with NULL.
    Reader vl{list, list_size};
    std::vector<std::pair<Bytes, std::optional<SnmpValue>>> bindings;
    while (vl.left > 0) {
        const uint8_t *vb;
        size_t vb_size;
        if (!vl.take(kSequence, &vb, &vb_size))
            return std::nullopt;
        Reader b{vb, vb_size};
        const uint8_t *oid;
        size_t oid_size;
        if (!b.take(kObjectId, &oid, &oid_size))
            return std::nullopt;
        // The table is keyed by dotted text. A malformed name decodes to an empty string, is not
        // found there and counts as a missing object.
        const std::string name = DecodeOid(oid, oid_size);
        auto it = objects.find(name);
        bindings.emplace_back(Bytes(oid, oid + oid_size), it != objects.end()
                                                              ? std::optional<SnmpValue>(it->second)
                                                              : std::nullopt);
    }

    // SNMPv1 reports one error for the whole request, with the index counted from 1. If the second
    // of two names is unknown, the status is 2, the index is 2 and both values go back as NULL.
    long error_status = 0, error_index = 0;
    for (size_t i = 0; i < bindings.size(); ++i) {
        if (!bindings[i].second) {
            error_status = kNoSuchName;
            error_index = static_cast<long>(i + 1);
            break;
        }
    }
    Bytes vbl;
    for (const auto &b : bindings) {
        Bytes one = tlv(kObjectId, b.first);
        if (error_status != 0 || !b.second) {
            append(one, tlv(kNull, {}));
        } else if (b.second->is_oid) {
            append(one, tlv(kObjectId, EncodeOid(b.second->text)));
        } else {
            append(one,
                   tlv_raw(kOctetString, reinterpret_cast<const uint8_t *>(b.second->text.data()),
                           b.second->text.size()));
        }
        append(vbl, tlv(kSequence, one));
    }
    Bytes body = tlv_raw(kInteger, reqid, reqid_size);
    append(body, integer(error_status));
    append(body, integer(error_index));
    append(body, tlv(kSequence, vbl));
    Bytes message = integer(0);
    append(message, tlv_raw(kOctetString, reinterpret_cast<const uint8_t *>(community.data()),
                            community.size()));
    append(message, tlv(kGetResponse, body));
    return tlv(kSequence, message);
}

} // namespace ber

SnmpResponder::SnmpResponder(SnmpIdentity identity, SnmpBehaviour behaviour)
    : community_(identity.community), behaviour_(behaviour)
{
    // Names must be spelled as DecodeOid writes them, without a leading dot, or the lookup misses.
    objects_["1.3.6.1.2.1.1.5.0"] = {false, identity.sys_name};
    objects_["1.3.6.1.2.1.1.2.0"] = {!identity.sys_object_id_as_text, identity.sys_object_id};
    objects_["1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1"] = {false, identity.device_id};
    if (!identity.serial.empty())
        objects_["1.3.6.1.2.1.43.5.1.1.17.1"] = {false, identity.serial};
}

SnmpResponder::~SnmpResponder()
{
    stop();
}

// Socket and port are set before the thread starts, so it sees them without a lock. A running
// responder must be stopped before another start, because assigning to a joinable std::thread
// terminates the process.
bool SnmpResponder::start(const std::string &address, int port, std::string *error)
{
    fd_ = open_listen_socket(SOCK_DGRAM, address, port, &port_, error);
    if (fd_ < 0)
        return false;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Joins before closing, so the thread never polls a closed or reused descriptor. The wait is short
// because run() polls for at most 50 ms. Calling it again, or without a start, does no harm.
void SnmpResponder::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::vector<uint8_t> SnmpResponder::last_request() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
}

void SnmpResponder::take(const uint8_t *request, size_t size, const sockaddr_in &from)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_request_.assign(request, request + size);
    }
    // Counted after the request is stored, so whoever sees the new count finds this request or a
    // later one in last_request().
    ++requests_;
    auto answer = ber::Answer(request, size, community_, objects_);
    const auto now = std::chrono::steady_clock::now();
    const auto forged = answer_to_another(request, size, community_, objects_);
    // Junk is queued ahead of the answer. With three per request the order is "junk 0", the answer
    // under another id, "junk 2", then the real answer; if no such forged answer exists, the odd
    // ones are text too.
    for (unsigned i = 0; i < behaviour_.junk_per_request; ++i) {
        const std::string text = "junk " + std::to_string(i);
        due_.push_back(
            {now, i % 2 == 1 && forged ? *forged : Bytes(text.begin(), text.end()), from});
    }
    if (answer)
        due_.push_back({now + std::chrono::milliseconds(behaviour_.delay_ms), *answer, from});
}

// Sends what is due (everything, when all is set), in order.
void SnmpResponder::send_due(bool all)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<Due> later;
    for (Due &d : due_) {
        if (all || d.at <= now)
            sendto(fd_, d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<const sockaddr *>(&d.to), sizeof d.to);
        else
            later.push_back(std::move(d));
    }
    due_.swap(later);
}

void SnmpResponder::run()
{
    // A longer datagram is cut to this size; an outer sequence that reaches past the cut then
    // fails in Reader::take and gets no answer.
    uint8_t buf[2048];
    while (!stop_) {
        // The cap lets the loop notice stop_ while idle. An answer due in 20 ms shortens the wait
        // to 20, and an overdue one gives 0, since a negative timeout would make poll block
        // indefinitely.
        int wait = 50;
        const auto now = std::chrono::steady_clock::now();
        for (const Due &d : due_)
            wait = std::min<int>(
                wait,
                static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now).count())));
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
            sockaddr_in from;
            socklen_t from_len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // Errors and empty datagrams are not counted as requests.
            if (n > 0)
                take(buf, static_cast<size_t>(n), from);
        }
        send_due(false);
    }
}

} // namespace tamrik_sim
