#include "transport/net_answer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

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

} // namespace

size_t NetBuildQuestion(UINT8 *request)
{
    char *oids[] = {kSysNameOid, kSysObjectIdOid, kNetDeviceIdOid, kSerialOid, nullptr};
    return static_cast<size_t>(SNMPBuildGetRequestMulti(request, oids, 0));
}

void NetFormatAddress(char *text, size_t size, in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    snprintf(text, size, "%d.%d.%d.%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
}

bool NetReadAnswer(UINT8 *answer, INT32 size, const sockaddr_in &from, NetFound &found)
{
    VELKOR_Scanner &device = found.record;
    char sysName[1024], objectId[1024], deviceId[1024], serial[64];
    char address[64];
    memset(sysName, 0, sizeof sysName);
    memset(objectId, 0, sizeof objectId);
    memset(deviceId, 0, sizeof deviceId);
    memset(serial, 0, sizeof serial);
    memset(address, 0, sizeof address);
    device = VELKOR_Scanner{};

    if (SNMPResponseType(answer, size, 0, nullptr, nullptr) == SNMPTypeError)
        return false;
    if (SNMPResponseData(answer, size, 0, sysName, sizeof sysName) == SNMPTypeError ||
        SNMPResponseData(answer, size, 1, objectId, sizeof objectId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 2, deviceId, sizeof deviceId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 3, serial, sizeof serial) == SNMPTypeError)
        return false;

    NetFormatAddress(address, sizeof address, from.sin_addr);
    const uint32_t a = ntohl(from.sin_addr.s_addr);
    DBG_INFO("Response from %d.%d.%d.%d:\n", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    DBG_INFO("    SystemName = %s\n", sysName);
    DBG_INFO("    ProductID = %s\n", objectId);
    DBG_INFO("    SN = %s\n", serial);

    // An empty object id would match the first catalogue row, as every row
    // begins with the empty text: it matches none.
    const int row = objectId[0] != '\0' ? MatchNetProduct(objectId) : -1;
    if (row < 0 && strncmp(objectId, oid_brand_velkor, strlen(oid_brand_velkor)) != 0 &&
        strncmp(objectId, oid_brand_velkorimage, strlen(oid_brand_velkorimage)) != 0)
        return false;
    DBG_INFO("product ID matches Velkor Scanner!\n");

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
        copy_field(device.modelName, sysName);
    }
    snprintf(device.deviceURI, sizeof device.deviceURI, "socket://%s", address);
    copy_field(device.serial, serial);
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
    found.objectId = objectId;
    return true;
}

// Only a well-formed answer from an agent's port keeps the listening phase
// going: junk, or datagrams from other ports, which any host on the network
// can send, do not.
bool NetIsAgentAnswer(UINT8 *answer, ssize_t size, const sockaddr_in &from)
{
    return from.sin_port == htons(kNetSnmpPort) &&
           SNMPResponseType(answer, static_cast<INT32>(size), 0, nullptr, nullptr) != SNMPTypeError;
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
