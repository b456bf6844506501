/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/entry.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "driver/listing.h"
#include "driver/registry.h"
#include "image/threshold.h"
#include "sane_api/client.h"
#include "sane_api/guard.h"
#include "sane_api/status.h"
#include "sane_api/handle.h"
#include "sane_api/options.h"
#include "sane_api/scan.h"
#include "scanner_description_types.h"

namespace
{

// One entry of the device list, with its own copies of the texts, so that the
// list stays readable whatever happens to the registry until the next
// listing.
struct ListedDevice {
    std::string name, vendor, model;
    SANE_Device record{};
};

// The list handed out by sane_tamrik_get_devices (null-terminated), kept
// until the next listing or exit. Like every process-wide object here they
// have no destructor that runs at exit: a host may call sane_tamrik_exit
// from its own exit handler.
NeverDestroyed<std::vector<std::unique_ptr<ListedDevice>>> gListedDevices;
NeverDestroyed<std::vector<const SANE_Device *>> devices;
// Held while a listing copies the registry into the list, and while exit
// releases both: an exit from another thread waits for the copy.
NeverDestroyed<std::mutex> gListLock;

const char kDeviceType[] = "Scanner";

// Ends the job of every handle still open, then forgets the handles and the
// device list: at exit.
void CloseEveryHandle()
{
    for (auto &handle : tamrik::OpenHandles())
        tamrik::EndJob(handle.get());
    tamrik::ForgetHandles();
    devices->clear();
    gListedDevices->clear();
}

} // namespace

namespace tamrik
{

SANE_Status OpenHandle(const VELKOR_Scanner &device, SANE_Handle *handle)
{
    try {
        auto made = std::make_unique<SaneHandle>();
        made->h.device = device;
        init_options(made.get());
        *handle = &KeepHandle(std::move(made))->h;
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    }
    return SANE_STATUS_GOOD;
}

} // namespace tamrik

extern "C" {

SANE_Status sane_tamrik_init(SANE_Int *version_code, SANE_Auth_Callback /*authorize*/)
{
    const SANE_Status status = tamrik::GuardedStatus("sane_init", [version_code] {
        tamrik::StartDebugLog(TAMRIK_DEBUG_TRIGGER);
        DBG_INFO("Run into sane_init\n");
        if (version_code != nullptr)
            *version_code = TAMRIK_VERSION_CODE;
        DBG_INFO("***Tamrik SANE Driver***\n");
        InitThresholdTable();
        tamrik::RecogniseClient();
        tamrik::BuildValueLists();
        return Drv_init(nullptr) != SCAN_STATUS_GOOD ? SANE_STATUS_INVAL : SANE_STATUS_GOOD;
    });
    if (status != SANE_STATUS_GOOD)
        tamrik::GuardedVoid("sane_init", [] { tamrik::ClearValueLists(); });
    return status;
}

void sane_tamrik_exit(void)
{
    tamrik::GuardedVoid("sane_exit", [] {
        DBG_INFO("Run into sane_exit\n");
        // A listing that runs on another thread ends at once; the list it
        // hands out is made before the registry goes.
        tamrik::EndListings();
        std::lock_guard<std::mutex> lock(*gListLock);
        CloseEveryHandle();
        Drv_exit();
        tamrik::ClearValueLists();
    });
    tamrik::StopDebugLog();
}

VELKOR_Scanner PaserFromURI(const char * /*deviceName*/)
{
    VELKOR_Scanner record = {};
    record.vendor_id = vid_velkor;
    record.product_id = 0x2001;
    record.interface = 0;
    snprintf(record.serial, sizeof record.serial, "%s", "VK0000000001");
    return record;
}

SANE_Status sane_tamrik_get_devices(const SANE_Device ***device_list, SANE_Bool /*local_only*/)
{
    return tamrik::GuardedStatus("sane_get_devices", [device_list] {
        DBG_INFO("Run into sane_get_devices\n");
        if (device_list == nullptr)
            return SANE_STATUS_INVAL;
        std::lock_guard<std::mutex> lock(*gListLock);
        const VELKOR_Scanner *records = nullptr;
        const int count = tamrik::ListDevices(&records);
        DBG_INFO("Found devices: %d\n", count);
        if (count < 1 || records == nullptr)
            return SANE_STATUS_ACCESS_DENIED;

        std::vector<const SANE_Device *> list(static_cast<size_t>(count) + 1, nullptr);
        std::vector<std::unique_ptr<ListedDevice>> listed;
        for (int i = 0; i < count; i++) {
            const VELKOR_Scanner &r = records[i];
            DBG_INFO("[%d]productName:%s\n", i, r.deviceURI);
            auto entry = std::make_unique<ListedDevice>();
            entry->name = r.deviceURI;
            entry->vendor = r.brandName;
            entry->model = r.modelName;
            entry->record.name = entry->name.c_str();
            entry->record.vendor = entry->vendor.c_str();
            entry->record.model = entry->model.c_str();
            entry->record.type = kDeviceType;
            list[static_cast<size_t>(i)] = &entry->record;
            listed.push_back(std::move(entry));
        }
        devices->swap(list);
        gListedDevices->swap(listed);
        *device_list = devices->data();
        DBG_INFO("Return after attach_devices, total=%d\n", count);
        return SANE_STATUS_GOOD;
    });
}

SANE_Status sane_tamrik_open(SANE_String_Const devicename, SANE_Handle *handle)
{
    return tamrik::GuardedStatus("sane_open", [devicename, handle] {
        DBG_INFO("Run into sane_open, devicename:%s\n",
                 devicename != nullptr ? devicename : "(null)");
        if (devicename == nullptr || handle == nullptr)
            return SANE_STATUS_INVAL;
        // A front end may open a device it never listed in this process (a
        // name on the command line, a remote client of saned, a saved
        // device): the device is then looked for by its name alone. A name
        // that is none of this backend's is INVAL, a device that does not
        // answer IO_ERROR.
        const VELKOR_Scanner *record = nullptr;
        const SCAN_Status found = tamrik::LookUpDevice(devicename, &record);
        if (found != SCAN_STATUS_GOOD)
            return tamrik::SaneStatusOfDriver(found);
        const SANE_Status status = tamrik::OpenHandle(*record, handle);
        if (status != SANE_STATUS_GOOD)
            return status;
        DBG_INFO("Exit sane_open\n");
        return SANE_STATUS_GOOD;
    });
}

void sane_tamrik_close(SANE_Handle handle)
{
    tamrik::GuardedVoid("sane_close", [handle] {
        DBG_INFO("Exit from sane_close\n");
        tamrik::SaneHandle *open = tamrik::FindHandle(handle);
        if (open == nullptr)
            return;
        tamrik::EndJob(open);
        tamrik::ForgetHandle(open);
    });
}

} // extern "C"
