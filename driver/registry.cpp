/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "driver/registry.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "transport/net_broadcast.h"
#include "transport/net_query.h"
#include "transport/usb_discovery.h"
#include "common/config.h"
#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/scanner_description.h"
#include "common/snmp_lite.h"

namespace
{

void *(*gRegistryAllocate)(size_t, size_t) = calloc;
void (*gRegistryRelease)(void *) = free;

struct RegistryRelease {
    void operator()(VELKOR_Scanner *array) const
    {
        gRegistryRelease(array);
    }
};
using RegistryArray = std::unique_ptr<VELKOR_Scanner[], RegistryRelease>;

// The registry: scannerList_all_count records, then one all-zero record. The
// arrays' owners are never destroyed, so that a host's exit handler may still
// call sane_tamrik_exit (and with it Drv_exit) safely.
NeverDestroyed<RegistryArray> scannerList_all;
int scannerList_all_count = 0;
// The array the previous listing handed out: a front end may still read its
// strings, so it is released only when the next array replaces the current
// one. At most two arrays exist at any time.
NeverDestroyed<RegistryArray> gPreviousList;

// What Drv_get_devices hands out when it cannot make a new array.
const VELKOR_Scanner kNoDevices = {};

// The addresses of tamrik.conf's device lines, asked at every listing.
NeverDestroyed<std::vector<std::string>> gConfiguredDevices;
bool gListingCache = true;

// Discovery arrays belong to the caller.
struct DiscoveryList {
    VELKOR_Scanner *records = nullptr;
    ~DiscoveryList()
    {
        free(records);
    }
};

int CountOf(const VELKOR_Scanner *records, int count)
{
    return records != nullptr && count > 0 ? count : 0;
}

// Asks the configured devices that the broadcast has not found already, all
// at once (at most 2 s); their records, in the order of the device lines, go
// to *list. Returns the count.
int QueryConfiguredDevices(const VELKOR_Scanner *discovered, int discovered_count,
                           VELKOR_Scanner **list)
{
    *list = nullptr;
    std::vector<std::string> ask;
    try {
        for (const std::string &address : *gConfiguredDevices) {
            bool listed = false;
            for (int i = 0; i < CountOf(discovered, discovered_count) && !listed; ++i)
                listed = address == discovered[i].ipaddress;
            if (listed)
                DBG_INFO("configured device %s answered the broadcast\n", address.c_str());
            else
                ask.push_back(address);
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return ask.empty() ? 0 : Net_QueryScanners(ask, list);
}

// tamrik.conf, read when the driver starts: the community goes to the SNMP
// codec, the device lines stay here. Without a file, or without memory to
// read it, the defaults hold: community rdcomm, no configured devices.
void ApplySettings() noexcept
{
    try {
        TamrikSettings settings = TamrikReadSettings();
        SNMPSetCommunity(settings.community.empty() ? SNMP_DEFAULT_COMMUNITY : settings.community);
        *gConfiguredDevices = std::move(settings.devices);
        gListingCache = settings.cache;
    } catch (const std::bad_alloc &) {
        SNMPSetCommunity(SNMP_DEFAULT_COMMUNITY);
        gConfiguredDevices->clear();
        gListingCache = true;
    }
}

} // namespace

namespace tamrik
{

void AnnounceUsb(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]USB productName:%s\n", position, record.deviceURI);
}

void AnnounceNet(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]Net productName:%s\n", position, record.deviceURI);
}

void AnnounceConfigured(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]Configured productName:%s\n", position, record.deviceURI);
}

void SetConfiguredDevices(std::vector<std::string> addresses)
{
    *gConfiguredDevices = std::move(addresses);
}

const std::vector<std::string> &ConfiguredDevices()
{
    return *gConfiguredDevices;
}

void SetListingCache(bool on)
{
    gListingCache = on;
}

bool ListingCacheOn()
{
    return gListingCache;
}

bool InstallRegistry(const RegistryRun *runs, size_t run_count)
{
    size_t total = 0;
    for (size_t i = 0; i < run_count; ++i)
        total += static_cast<size_t>(CountOf(runs[i].records, runs[i].count));
    if (total >= static_cast<size_t>(INT_MAX))
        return false;
    RegistryArray array(
        static_cast<VELKOR_Scanner *>(gRegistryAllocate(total + 1, sizeof(VELKOR_Scanner))));
    if (!array)
        return false;
    int position = 0;
    for (size_t i = 0; i < run_count; ++i) {
        const int n = CountOf(runs[i].records, runs[i].count);
        for (int j = 0; j < n; ++j, ++position) {
            if (runs[i].announce != nullptr)
                runs[i].announce(position, runs[i].records[j]);
            array[position] = runs[i].records[j];
        }
    }
    *gPreviousList = std::move(*scannerList_all);
    *scannerList_all = std::move(array);
    scannerList_all_count = position;
    return true;
}

const VELKOR_Scanner *CurrentRegistry(int *count)
{
    if (count != nullptr)
        *count = scannerList_all_count;
    return scannerList_all->get();
}

void ReleaseRegistry()
{
    scannerList_all->reset();
    gPreviousList->reset();
    scannerList_all_count = 0;
}

void SetRegistryAllocator(void *(*allocate)(size_t count, size_t size), void (*release)(void *))
{
    // Arrays made before go back the way they came.
    ReleaseRegistry();
    gRegistryAllocate = allocate != nullptr ? allocate : calloc;
    gRegistryRelease = release != nullptr ? release : free;
}

} // namespace tamrik

VELKOR_Scanner *getScannerFromName(const char *devicename)
{
    if (scannerList_all_count <= 0 || devicename == nullptr)
        return nullptr;
    // A USB name is compared whole, its hexadecimal ids in either case.
    if (tamrik::IsUsbName(devicename)) {
        const int found =
            tamrik::FindUsbName(scannerList_all->get(), scannerList_all_count, devicename);
        return found >= 0 ? &(*scannerList_all)[found] : nullptr;
    }
    for (int i = 0; i < scannerList_all_count; ++i)
        if (strncmp(devicename, (*scannerList_all)[i].deviceURI, 64) == 0)
            return &(*scannerList_all)[i];
    return nullptr;
}

extern "C" {

SCAN_Status Drv_init(void * /*cnnl_callback*/)
{
    DBG_INFO("Run into Scanner_init\n");
    ApplySettings();
    return SCAN_STATUS_GOOD;
}

void Drv_exit(void)
{
    tamrik::ReleaseRegistry();
}

SANE_Status attach(SANE_String_Const devname)
{
    DBG_INFO("attach USB device devname=%s\n", devname != nullptr ? devname : "(null)");
    return SANE_STATUS_GOOD;
}

int Drv_get_devices(const VELKOR_Scanner **device_list)
{
    DBG_INFO("Run into Scanner_get_devices\n");
    DiscoveryList usb, net, configured;
    const int usb_count = USB_FindScanner(&usb.records);
    DBG_INFO("Found USB scanner %d\n", usb_count);
    const int net_count = Net_FindScanner(&net.records);
    DBG_INFO("Found Net scanner %d\n", net_count);
    const int configured_count =
        QueryConfiguredDevices(net.records, net_count, &configured.records);
    DBG_INFO("Found configured scanner %d\n", configured_count);

    const tamrik::RegistryRun runs[] = {
        {usb.records, usb_count, tamrik::AnnounceUsb},
        {net.records, net_count, tamrik::AnnounceNet},
        {configured.records, configured_count, tamrik::AnnounceConfigured},
    };
    int count = 0;
    const VELKOR_Scanner *list = &kNoDevices;
    if (tamrik::InstallRegistry(runs, std::size(runs)))
        list = tamrik::CurrentRegistry(&count);
    if (device_list != nullptr)
        *device_list = list;
    return count;
}

} // extern "C"

// --- a device known by its name alone ------------------------------------------

namespace
{

const char kSocketPrefix[] = "socket://";
const char kUsbPrefix[] = "usb://";

// What answered joins the records the registry holds, after them; a record
// already there is not added twice. The registry record now under
// devicename, or null.
VELKOR_Scanner *AddToRegistry(const VELKOR_Scanner *records, int count,
                              void (*announce)(int, const VELKOR_Scanner &), const char *devicename)
{
    int known = 0;
    const VELKOR_Scanner *current = tamrik::CurrentRegistry(&known);
    std::vector<VELKOR_Scanner> added;
    try {
        for (int i = 0; i < CountOf(records, count); ++i) {
            if (getScannerFromName(records[i].deviceURI) == nullptr)
                added.push_back(records[i]);
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (added.empty())
        return nullptr;
    const tamrik::RegistryRun runs[] = {
        {current, known, nullptr},
        {added.data(), static_cast<int>(added.size()), announce},
    };
    if (!tamrik::InstallRegistry(runs, 2))
        return nullptr;
    return getScannerFromName(devicename);
}

bool StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Exactly four hexadecimal digits, as a listing writes them.
bool ParseId(const std::string &text, int *id)
{
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *id = static_cast<int>(strtol(text.c_str(), nullptr, 16));
    return true;
}

// The name as the trace shows it: what a front end passes on may come from
// a remote client.
std::string Shown(const char *name)
{
    std::string text(name, strnlen(name, 256));
    NetCleanText(&text[0], text.size());
    return text;
}

// Why a name is none that this backend could drive, or empty when it is
// one: usb://VVVV:PPPP:SERIAL of a catalogued USB id, or socket:// and the
// dotted address of one IPv4 host.
std::string WhatIsWrong(const char *name)
{
    if (StartsWith(name, kUsbPrefix)) {
        const std::string rest = name + strlen(kUsbPrefix);
        const size_t first = rest.find(':');
        const size_t second = first == std::string::npos ? first : rest.find(':', first + 1);
        int vendor = 0, product = 0;
        if (second == std::string::npos || !ParseId(rest.substr(0, first), &vendor) ||
            !ParseId(rest.substr(first + 1, second - first - 1), &product))
            return "not a USB name of the form usb://VVVV:PPPP:SERIAL (hexadecimal ids)";
        if (MatchUSBProduct(vendor, product) < 0)
            return "no model of this backend has the USB id " + rest.substr(0, second);
        return std::string();
    }
    if (StartsWith(name, kSocketPrefix)) {
        in_addr address{};
        const char *host = name + strlen(kSocketPrefix);
        const uint32_t a = inet_pton(AF_INET, host, &address) == 1 ? ntohl(address.s_addr) : 0;
        if (a == INADDR_ANY || a == INADDR_BROADCAST || IN_MULTICAST(a) || IN_BADCLASS(a))
            return "not a network name of the form socket://ADDRESS with the dotted IPv4 "
                   "address of one host (no host names, no ports)";
        return std::string();
    }
    return "neither usb://VVVV:PPPP:SERIAL nor socket://ADDRESS";
}

// What a query of the name's address says when it found nothing.
SCAN_Status NetworkFailure(const std::string &name, const std::string &address,
                           NetQueryOutcome outcome)
{
    if (outcome == NetQueryOutcome::NotSupported) {
        DBG_INFO("open %s: %s answers, but not as a scanner of this backend; check the "
                 "address (scanimage -L lists the scanners found)\n",
                 name.c_str(), address.c_str());
        return SCAN_STATUS_INVAL;
    }
    if (outcome == NetQueryOutcome::NotAsked) {
        DBG_INFO("open %s: %s cannot be asked (not one host, or no route to it); check the "
                 "address\n",
                 name.c_str(), address.c_str());
        return SCAN_STATUS_INVAL;
    }
    DBG_INFO("open %s: no answer from %s (UDP port 161) within %d s; check that the printer is "
             "on and reachable from here, and that tamrik.conf names its SNMP community\n",
             name.c_str(), address.c_str(), kNetQueryTiming.totalMs / 1000);
    return SCAN_STATUS_IO_ERROR;
}

// Asks the address of a socket:// name; its record joins the registry.
SCAN_Status FindNetwork(const char *devicename, const VELKOR_Scanner **record)
{
    const std::string address = devicename + strlen(kSocketPrefix);
    std::vector<NetFound> found;
    std::vector<NetQueryOutcome> outcomes;
    Net_QueryScanners({NetQuery{address, kNetQueryTiming}}, &found, nullptr, &outcomes);
    DBG_INFO("Found Net scanner %zu\n", found.size());
    if (found.empty())
        return NetworkFailure(Shown(devicename), address,
                              outcomes.empty() ? NetQueryOutcome::NotAsked : outcomes[0]);
    const VELKOR_Scanner device = found[0].record;
    *record = AddToRegistry(&device, 1, tamrik::AnnounceNet, devicename);
    return *record != nullptr ? SCAN_STATUS_GOOD : SCAN_STATUS_NO_MEM;
}

// Runs USB discovery for a usb:// name; the attached devices join the
// registry.
SCAN_Status FindUsb(const char *devicename, const VELKOR_Scanner **record)
{
    DiscoveryList found;
    const int count = USB_FindScanner(&found.records);
    DBG_INFO("Found USB scanner %d\n", count);
    *record = AddToRegistry(found.records, count, tamrik::AnnounceUsb, devicename);
    if (*record != nullptr)
        return SCAN_STATUS_GOOD;
    std::string attached;
    for (int i = 0; i < CountOf(found.records, count); ++i)
        attached += std::string(attached.empty() ? "" : ", ") + found.records[i].deviceURI;
    DBG_INFO("open %s: no such USB scanner is attached (attached: %s); check its cable and "
             "power, and that you may open it (the udev rules, the group scanner)\n",
             Shown(devicename).c_str(), attached.empty() ? "none" : attached.c_str());
    return SCAN_STATUS_IO_ERROR;
}

} // namespace

namespace tamrik
{

SCAN_Status LookUpDevice(const char *devicename, const VELKOR_Scanner **record)
{
    if (devicename == nullptr)
        return SCAN_STATUS_INVAL;
    *record = getScannerFromName(devicename);
    if (*record != nullptr)
        return SCAN_STATUS_GOOD;
    DBG_INFO("Run into findScannerFromName, devicename:%s\n", Shown(devicename).c_str());
    try {
        const std::string wrong = WhatIsWrong(devicename);
        if (!wrong.empty()) {
            DBG_INFO("open %s: %s; scanimage -L lists the names of the scanners found\n",
                     Shown(devicename).c_str(), wrong.c_str());
            return SCAN_STATUS_INVAL;
        }
        return StartsWith(devicename, kUsbPrefix) ? FindUsb(devicename, record)
                                                  : FindNetwork(devicename, record);
    } catch (const std::bad_alloc &) {
        return SCAN_STATUS_NO_MEM;
    }
}

} // namespace tamrik
