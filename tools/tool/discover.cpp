/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// discover: both discoveries of the backend, as a front end's device list
// runs them, and on request the SNMP exchange with each network scanner;
// then the printers that front ends' listings remember, and whether each
// answered the broadcast.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "transport/net_channels.h"
#include "transport/net_broadcast.h"
#include "transport/usb_channel.h"
#include "transport/usb_discovery.h"
#include "common/config.h"
#include "common/printer_cache.h"
#include "common/snmp_lite.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// The objects network discovery asks for, in its order.
char kSysName[] = "1.3.6.1.2.1.1.5.0";
// These are writable arrays rather than const text because dump_snmp puts them into a list of
// plain char pointers for the request builder.
char kSysObjectId[] = "1.3.6.1.2.1.1.2.0";
char kDeviceId[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
char kSerial[] = "1.3.6.1.2.1.43.5.1.1.17.1";

const int kSnmpPort = 161;
// Given to the write and to the read separately, not as one limit for the whole exchange.
const int kAnswerSeconds = 5;

std::string dump(const unsigned char *data, int length)
{
    // The extra byte and the zero fill guarantee a terminator behind the printed text, which the
    // conversion to a string below relies on.
    std::vector<char> text(SNMPPrintOutputSize(length) + 1, '\0');
    SNMPPrintPacket(text.data(), const_cast<UINT8 *>(data), length);
    std::string out;
    const std::string all = text.data();
    // Indents line by line and ends each line with a newline, whether or not the last one had it:
    // "A\nB" becomes two indented lines. A newline at the very end adds no blank line, because the
    // position then equals the size and the loop stops.
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        out += "      " + all.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// The discovery request once more, by unicast, with both packets printed.
void dump_snmp(const VELKOR_Scanner &r)
{
    // The null pointer marks the end of the list, as no count is passed along.
    char *objects[] = {kSysName, kSysObjectId, kDeviceId, kSerial, nullptr};
    unsigned char request[1024];
    const int length = SNMPBuildGetRequestMulti(request, objects, 0);
    printf("    SNMP request to %s:%d:\n%s", r.ipaddress, kSnmpPort, dump(request, length).c_str());
    // The write is tried only once the setup has succeeded. The UDP calls take no handle, so they
    // share one channel, and each way out of this function closes it before the next scanner is
    // asked.
    if (!UDP_Setup(r.ipaddress, kSnmpPort) ||
        UDP_Write(request, static_cast<size_t>(length), kAnswerSeconds) == 0) {
        printf("    the request could not be sent\n");
        UDP_Close();
        return;
    }
    unsigned char answer[2048];
    const size_t got = UDP_Read(answer, sizeof answer, kAnswerSeconds);
    UDP_Close();
    // A read of zero bytes is treated as no answer, so dump is not given an empty packet.
    if (got == 0) {
        printf("    no SNMP answer within %d s\n", kAnswerSeconds);
        return;
    }
    printf("    SNMP answer (%zu bytes):\n%s", got, dump(answer, static_cast<int>(got)).c_str());
}

void print_record(const VELKOR_Scanner &r)
{
    // Printed with the backend prefix, in the form that ParseDeviceUri accepts, so the line can be
    // given to the other commands.
    printf("tamrik:%s\n", r.deviceURI);
    printf("    %s%s%s, serial %s, %s\n", r.brandName, r.brandName[0] != '\0' ? " " : "",
           r.modelName, r.serial[0] != '\0' ? r.serial : "(none)",
           r.isSupportADF ? "flatbed and feeder" : "flatbed");
    if (r.type_io == IOTYPE_USB)
        printf("    USB interface %d, bulk IN 0x%02X, bulk OUT 0x%02X\n", r.interface,
               r.endpoint_bulkin, r.endpoint_bulkout);
    else
        printf("    scan channel TCP %s:%d\n", r.ipaddress, r.port);
}

// Falls back to the bare number when the time cannot be broken down or formatted. As an example,
// 86400 gives "1970-01-02 00:00:00 UTC".
std::string utc_time(long long seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[64];
    if (gmtime_r(&t, &parts) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// Compares addresses as text, so both sides must be spelled the same way to count as one printer.
bool answered(const std::vector<VELKOR_Scanner> &net, const std::string &address)
{
    for (const VELKOR_Scanner &r : net)
        if (address == r.ipaddress)
            return true;
    return false;
}

// What the printer cache holds (the file the backend's listings read), each
// printer with whether it answered the broadcast just made.
void print_cache(const std::vector<VELKOR_Scanner> &net)
{
    if (!TamrikReadSettings().cache) {
        printf("printer cache: off in %s\n", TamrikConfigPath().c_str());
        return;
    }
    const std::string path = TamrikPrinterCachePath();
    if (path.empty()) {
        printf("printer cache: none (no home folder)\n");
        return;
    }
    std::vector<RememberedPrinter> printers;
    std::string why;
    // Missing and Ignored end the listing here; Read and Partly go on with the printers that were
    // read. A reason left in why is then printed below the count.
    switch (TamrikReadPrinterCache(path, &printers, &why)) {
    case PrinterCacheRead::Missing:
        printf("printer cache %s: none yet\n", path.c_str());
        return;
    case PrinterCacheRead::Ignored:
        printf("printer cache ignored (the next listing replaces it): %s\n", why.c_str());
        return;
    case PrinterCacheRead::Read:
    case PrinterCacheRead::Partly:
        break;
    }
    printf("printer cache %s: %zu remembered\n", path.c_str(), printers.size());
    if (!why.empty())
        printf("    left out (the next listing rewrites the file): %s\n", why.c_str());
    for (const RememberedPrinter &p : printers)
        printf("    tamrik:socket://%s, object id %s, serial %s, last seen %s; %s\n",
               p.address.c_str(), p.objectId.c_str(),
               p.serial.empty() ? "(none)" : p.serial.c_str(), utc_time(p.lastSeen).c_str(),
               answered(net, p.address) ? "answered the broadcast"
                                        : "did not answer the broadcast");
}

// Both discoveries share this signature, and TakeRecords frees the list they hand out, so callers
// hold only the copies.
std::vector<VELKOR_Scanner> find(int (*finder)(VELKOR_Scanner **))
{
    VELKOR_Scanner *list = nullptr;
    const int count = finder(&list);
    return TakeRecords(count, list);
}

} // namespace

int Discover(const Args &args)
{
    const auto line = ParseCommandLine("discover", args, {"--no-usb", "--no-net", "--dump"}, {});
    // A line that did not parse returns without a message from here; only a line that parsed but
    // carries extra words gets the one below.
    if (!line || !line->words.empty()) {
        if (line)
            fprintf(stderr, "tamrik-tool discover: takes no URI\n");
        return kUsage;
    }
    std::vector<VELKOR_Scanner> usb, net;
    if (!line->has("--no-usb"))
        usb = find(USB_FindScanner);
    if (!line->has("--no-net"))
        net = find(Net_FindScanner);

    size_t denied = 0;
    for (const VELKOR_Scanner &r : usb) {
        print_record(r);
        // A scanner this user may not open is still listed and stays in the USB total; denied only
        // adds the remark at the end.
        if (USB_AccessDenied(r)) {
            printf("    %s\n", kUsbAccessAdvice);
            ++denied;
        }
    }
    for (const VELKOR_Scanner &r : net) {
        print_record(r);
        if (line->has("--dump"))
            dump_snmp(r);
    }
    // Without a broadcast, every remembered printer would be shown as not having answered, so the
    // cache is left out along with the network search.
    if (!line->has("--no-net"))
        print_cache(net);
    // The plural follows the sum of both counts: 1 USB and 0 network reads "scanner", while 0 and
    // 0 or 1 and 1 read "scanners".
    printf("%zu USB and %zu network scanner%s found", usb.size(), net.size(),
           usb.size() + net.size() == 1 ? "" : "s");
    if (denied > 0)
        printf("; this user may not open %zu of them", denied);
    printf("\n");
    // Only scanners found in this run count. Printers known from the cache alone still give
    // kFailed, while a USB scanner that may not be opened gives kOk.
    return usb.empty() && net.empty() ? kFailed : kOk;
}

} // namespace tool
