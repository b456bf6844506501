// device-id URI: the IEEE 1284 device ID, over the USB printer class or SNMP.
#include <stdio.h>

#include "transport/net_query.h"
#include "transport/usb_channel.h"
#include "tools/tool/tool.h"

namespace tool
{

int DeviceId(const Args &args)
{
    const auto line = ParseCommandLine("device-id", args, {}, {});
    if (!line)
        return kUsage;
    if (line->words.size() != 1) {
        fprintf(stderr, "usage: tamrik-tool device-id URI\n");
        return kUsage;
    }
    std::string error;
    const auto uri = ParseDeviceUri(line->words[0], &error);
    if (!uri) {
        fprintf(stderr, "tamrik-tool device-id: %s\n", error.c_str());
        return kUsage;
    }

    char id[1024] = {};
    bool ok = false;
    if (uri->kind == DeviceUri::Socket) {
        ok = getSNMP1284DeviceId(uri->address.c_str(), id, sizeof id);
        if (!ok)
            error = "no SNMP answer with a device ID from " + uri->address;
    } else if (const auto record = FindDevice(*uri, 0, &error)) {
        // The control channel finds the device by its three strings.
        ok =
            getUSB1284DeviceId(record->brandName, record->modelName, record->serial, id, sizeof id);
        if (!ok)
            error = "the device did not answer the device-ID request";
    }
    if (!ok) {
        fprintf(stderr, "tamrik-tool device-id: %s\n", error.c_str());
        return kFailed;
    }
    printf("%s\n", id);
    return kOk;
}

} // namespace tool
