/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/net_answer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/scanner_description.h"

char kNetDeviceIdOid[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";

namespace
{

char kSysNameOid[] = "1.3.6.1.2.1.1.5.0";
char kSysObjectIdOid[] = "1.3.6.1.2.1.1.2.0";
char kSerialOid[] = "1.3.6.1.2.1.43.5.1.1.17.1";
const char oid_brand_velkor[] = "1.3.6.1.4.1.90417";
const char oid_brand_velkorimage[] = "1.3.6.1.4.1.2021";

// The objects of the question, in the order asked.
enum Object { kSysName, kObjectId, kDeviceId, kSerial, kObjectCount };
struct AskedObject {
    char *oid;
    size_t room;        // of the value, the terminator included
    bool anyIdentifier; // an OBJECT IDENTIFIER is taken as well as text
};
// clang-format off
const AskedObject kAsked[kObjectCount] = {
    {kSysNameOid,     1024, false},
    {kSysObjectIdOid, 1024, true},
    {kNetDeviceIdOid, 1024, false},
    {kSerialOid,      64,   false},
};
// clang-format on

// Copies text into a fixed field, cut to its size less one.
template <size_t N> void copy_field(char (&field)[N], const char *text)
{
    const size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
    if (n != 0)
        memcpy(field, text, n);
    field[n] = '\0';
}

struct FreeBlock {
    void operator()(char *p) const
    {
        free(p);
    }
};
using Value = std::unique_ptr<char, FreeBlock>;

int object_named(const char *name)
{
    for (int i = 0; i < kObjectCount; ++i)
        if (strcmp(name, kAsked[i].oid) == 0)
            return i;
    return -1;
}

// The values of the answer's bindings, found by their names: each object
// asked exactly once, nothing else, each value of its type. An agent
// answers the names it was asked; an answer that names an object twice (or
// one that was not asked) is not one.
bool read_bindings(UINT8 *answer, INT32 size, std::string (&values)[kObjectCount])
{
    bool seen[kObjectCount] = {};
    std::vector<char> name(4 * static_cast<size_t>(size) + 1);
    for (INT32 i = 0;; ++i) {
        const INT32 type = SNMPResponseType(answer, size, i, nullptr, name.data());
        if (type == SNMPTypeError)
            break;
        const int object = object_named(name.data());
        if (i == kObjectCount || object < 0 || seen[object] ||
            (type != SNMPTypeString && !(kAsked[object].anyIdentifier && type == SNMPTypeObjectID)))
            return false;
        char value[1024];
        const INT32 n = SNMPResponseData(answer, size, i, value, kAsked[object].room);
        if (n == SNMPTypeError)
            return false;
        values[object].assign(value, static_cast<size_t>(n));
        NetCleanText(&values[object][0], values[object].size());
        seen[object] = true;
    }
    return std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; });
}

// Numbers joined by single dots, as an OBJECT IDENTIFIER reads; an object
// id sent as text must look the same.
bool is_object_id(const std::string &text)
{
    return !text.empty() && text.front() != '.' && text.back() != '.' &&
           text.find("..") == std::string::npos &&
           text.find_first_not_of("0123456789.") == std::string::npos;
}

// A supported device: a row of the catalogue, or one of the brands' arcs.
// An empty object id would match the first catalogue row, as every row
// begins with the empty text; it is never given here.
int catalogue_row(const std::string &objectId, bool *supported)
{
    const int row = MatchNetProduct(objectId.c_str());
    *supported = row >= 0 || objectId.compare(0, strlen(oid_brand_velkor), oid_brand_velkor) == 0 ||
                 objectId.compare(0, strlen(oid_brand_velkorimage), oid_brand_velkorimage) == 0;
    return row;
}

void fill_record(const std::string (&values)[kObjectCount], const char *address, int row,
                 VELKOR_Scanner &device)
{
    const char *deviceId = values[kDeviceId].c_str();
    Value maker(GetValueFrom1284DeviceID(deviceId, "MFG"));
    Value model(GetValueFrom1284DeviceID(deviceId, "MDL"));
    if (!model)
        model.reset(GetValueFrom1284DeviceID(deviceId, "MODEL"));
    DBG_INFO("MFG=%s, MODLE=%s\n", maker ? maker.get() : "(null)", model ? model.get() : "(null)");

    device.next = nullptr;
    if (maker && model) {
        copy_field(device.brandName, maker.get());
        copy_field(device.modelName, model.get());
    } else {
        copy_field(device.modelName, values[kSysName].c_str());
    }
    snprintf(device.deviceURI, sizeof device.deviceURI, "socket://%s", address);
    copy_field(device.serial, values[kSerial].c_str());
    device.type_io = IOTYPE_NET;
    copy_field(device.ipaddress, address);
    device.port = kNetScanPort;
    // A device accepted by its brand alone has no catalogue row: offer no
    // feeder and take the front-left reference corner.
    if (row >= 0) {
        const Scanner_Description d = GetScannerDescription(row);
        device.isSupportADF = d.isSupportADF;
        device.isRightRearBP = d.isRightRearBP;
    }
}

} // namespace

INT32 NetNewRequestId()
{
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        v = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16) ^
            static_cast<uint32_t>(now.tv_sec);
    }
    v &= 0x7FFFFFFFu;
    return static_cast<INT32>(v != 0 ? v : 1);
}

size_t NetBuildQuestion(UINT8 *request, INT32 requestId)
{
    char *oids[kObjectCount + 1];
    for (int i = 0; i < kObjectCount; ++i)
        oids[i] = kAsked[i].oid;
    oids[kObjectCount] = nullptr;
    return static_cast<size_t>(SNMPBuildGetRequestMulti(request, oids, requestId));
}

void NetFormatAddress(char *text, size_t size, in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    snprintf(text, size, "%d.%d.%d.%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
}

void NetCleanText(char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 ||
            static_cast<unsigned char>(text[i]) > 0x7E)
            text[i] = '?';
}

bool NetReadAnswer(UINT8 *answer, INT32 size, INT32 requestId, const sockaddr_in &from,
                   NetFound &found)
{
    found.record = VELKOR_Scanner{};
    found.objectId.clear();
    INT32 id = 0;
    if (SNMPResponseType(answer, size, 0, &id, nullptr) == SNMPTypeError || id != requestId)
        return false;
    std::string values[kObjectCount];
    try {
        if (!read_bindings(answer, size, values))
            return false;
    } catch (const std::bad_alloc &) {
        return false; // the broadcast's thread lets nothing escape
    }

    char address[64] = {};
    NetFormatAddress(address, sizeof address, from.sin_addr);
    DBG_INFO("Response from %s:\n", address);
    DBG_INFO("    SystemName = %s\n", values[kSysName].c_str());
    DBG_INFO("    ProductID = %s\n", values[kObjectId].c_str());
    DBG_INFO("    SN = %s\n", values[kSerial].c_str());

    bool supported = false;
    const int row =
        is_object_id(values[kObjectId]) ? catalogue_row(values[kObjectId], &supported) : -1;
    if (!supported)
        return false;
    DBG_INFO("product ID matches Velkor Scanner!\n");
    fill_record(values, address, row, found.record);
    found.objectId.swap(values[kObjectId]);
    return true;
}

bool NetIsAnswerTo(UINT8 *answer, ssize_t size, const sockaddr_in &from, INT32 requestId)
{
    INT32 id = 0;
    return from.sin_port == htons(kNetSnmpPort) &&
           SNMPResponseType(answer, static_cast<INT32>(size), 0, &id, nullptr) != SNMPTypeError &&
           id == requestId;
}

ssize_t NetReceiveAnswer(int fd, UINT8 *answer, size_t size, sockaddr_in &from, int flags)
{
    socklen_t fromlen = sizeof from;
    const ssize_t got =
        recvfrom(fd, answer, size, flags, reinterpret_cast<sockaddr *>(&from), &fromlen);
    DBG_INFO("read size=%d\n", static_cast<int>(got));
    if (got < 0)
        DBG_INFO("recv failed!!!,error==%s\n", strerror(errno));
    return got;
}

char *GetValueFrom1284DeviceID(const char *device1284String, const char *key)
{
    if (device1284String == nullptr || key == nullptr)
        return nullptr;
    char search[65];
    snprintf(search, sizeof search, "%.63s:", key);
    const char *at = strstr(device1284String, search);
    if (at == nullptr)
        return nullptr;
    char field[512];
    snprintf(field, sizeof field, "%s", at);
    if (char *end = strchr(field, ';'))
        *end = '\0';
    char *value = static_cast<char *>(calloc(512, 1));
    if (value == nullptr)
        return nullptr;
    snprintf(value, 512, "%s", field + strlen(search));
    return value;
}
