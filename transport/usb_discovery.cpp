#include "transport/usb_discovery.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/scanner_description.h"
#include "transport/usb_support.h"

namespace
{

using usb::ConfigOwner;
using usb::ContextOwner;
using usb::DeviceList;
using usb::HandleOwner;
using usb::read_string;

// --- discovery ---------------------------------------------------------------

enum class Finder { Scanner, Printer };

bool is_scanner_class(uint8_t cls)
{
    return cls == LIBUSB_CLASS_IMAGE || cls == LIBUSB_CLASS_VENDOR_SPEC;
}

bool is_listed_vendor(uint16_t vid)
{
    return vid == vid_velkor || vid == vid_tamrik || vid == vid_dunmor;
}

// The last bulk endpoint of each direction wins; a direction without one
// keeps what the record already holds.
void choose_endpoints(const libusb_interface_descriptor &alt, VELKOR_Scanner &record)
{
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
            record.endpoint_bulkin = ep.bEndpointAddress;
        else
            record.endpoint_bulkout = ep.bEndpointAddress;
    }
}

// One device that matched: its identity strings go into the record, and
// one record per matching alternate setting is appended.
void examine_device(Finder kind, libusb_device *dev, const libusb_device_descriptor &desc,
                    const Scanner_Description *row, std::vector<VELKOR_Scanner> &found)
{
    VELKOR_Scanner record;
    memset(&record, 0, sizeof record);

    libusb_config_descriptor *raw_config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &raw_config) != 0)
        return;
    ConfigOwner config(raw_config);
    const int interfaces = config->bNumInterfaces;

    libusb_device_handle *raw_handle = nullptr;
    int ret = libusb_open(dev, &raw_handle);
    if (ret != 0) {
        DBG_INFO("Fail to open usb device, ret=%d!\n", ret);
        return;
    }
    {
        HandleOwner handle(raw_handle);
        read_string(handle.get(), desc.iSerialNumber, record.serial);
        read_string(handle.get(), desc.iManufacturer, record.brandName);
        read_string(handle.get(), desc.iProduct, record.modelName);
    }
    snprintf(record.deviceURI, sizeof record.deviceURI, "usb://%04X:%04X:%s", desc.idVendor,
             desc.idProduct, record.serial);
    DBG_INFO("%s\n", record.deviceURI);

    for (int i = 0; i < interfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = itf.altsetting[a];
            const bool scanner = is_scanner_class(alt.bInterfaceClass);
            const bool printer = alt.bInterfaceClass == LIBUSB_CLASS_PRINTER;
            bool hit = false;
            if (kind == Finder::Scanner && scanner) {
                DBG_INFO(" found velkor Scanner vid=0x%04x, pid=0x%04x, interface=%d\n",
                         desc.idVendor, desc.idProduct, i);
                hit = true;
            } else if (kind == Finder::Printer && printer) {
                DBG_INFO(" found velkor Printer vid=0x%04x, pid=0x%04x, interface=%d\n",
                         desc.idVendor, desc.idProduct, i);
                hit = true;
            } else if (printer) {
                DBG_INFO(" found velkor Printer vid=0x%04x, pid=0x%04x, interface=%d\n",
                         desc.idVendor, desc.idProduct, i);
            } else if (scanner) {
                DBG_INFO(" found velkor scanner vid=0x%04x, pid=0x%04x, interface=%d\n",
                         desc.idVendor, desc.idProduct, i);
            } else {
                DBG_INFO("It is not a printer or scannner!\n");
            }
            if (!hit)
                continue;
            record.interface = i;
            record.vendor_id = desc.idVendor;
            record.product_id = desc.idProduct;
            if (row != nullptr) {
                record.isSupportADF = row->isSupportADF;
                record.isRightRearBP = row->isRightRearBP;
            }
            choose_endpoints(alt, record);
            DBG_INFO("endpoint_bulkin=0x%02X, endpoint_bulkout=0x%02X\n", record.endpoint_bulkin,
                     record.endpoint_bulkout);
            record.type_io = IOTYPE_USB;
            found.push_back(record);
        }
    }
}

// Hands the records over as one malloc'ed array, or null when there are none
// (or no memory for them).
int hand_over(const std::vector<VELKOR_Scanner> &found, VELKOR_Scanner **out)
{
    *out = nullptr;
    if (found.empty())
        return 0;
    void *array = malloc(found.size() * sizeof(VELKOR_Scanner));
    if (array == nullptr)
        return 0;
    memcpy(array, found.data(), found.size() * sizeof(VELKOR_Scanner));
    *out = static_cast<VELKOR_Scanner *>(array);
    return int(found.size());
}

int find_usb_devices(Finder kind, VELKOR_Scanner **scannerList)
{
    DBG_INFO("Run into find usb devices.\n");
    libusb_context *raw_ctx = nullptr;
    if (libusb_init(&raw_ctx) != 0) {
        DBG_INFO("libusb_init Error\n");
        return 0;
    }
    ContextOwner ctx(raw_ctx);

    std::vector<VELKOR_Scanner> found;
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx.get(), &raw_list);
    if (count < 0) {
        DBG_INFO("libusb_get_device_list Get Device Error\n");
    } else {
        DeviceList list(raw_list);
        try {
            for (ssize_t n = 0; n < count; ++n) {
                libusb_device *dev = list.get()[n];
                libusb_device_descriptor desc;
                if (libusb_get_device_descriptor(dev, &desc) != 0)
                    break;
                Scanner_Description row;
                const Scanner_Description *matched = nullptr;
                if (kind == Finder::Scanner) {
                    const int index = MatchUSBProduct(desc.idVendor, desc.idProduct);
                    if (index == -1)
                        continue;
                    DBG_INFO("Found velkor machine!\n");
                    row = GetScannerDescription(index);
                    matched = &row;
                } else {
                    if (!is_listed_vendor(desc.idVendor))
                        continue;
                    DBG_INFO("Found velkor machine!\n");
                }
                examine_device(kind, dev, desc, matched, found);
            }
        } catch (const std::bad_alloc &) {
            // keep the records made so far
        }
    }
    ctx.reset();
    DBG_INFO("End find usb devices.\n");
    return hand_over(found, scannerList);
}

} // namespace

extern "C" {

int USB_FindScanner(VELKOR_Scanner **scannerList)
{
    return find_usb_devices(Finder::Scanner, scannerList);
}

int USB_FindPrinter(VELKOR_Device **scannerList)
{
    return find_usb_devices(Finder::Printer, scannerList);
}

int LIBUSB_CALL hotplug_callback(libusb_context *ctx, libusb_device *dev,
                                 libusb_hotplug_event event, void *user_data)
{
    (void)ctx;
    (void)user_data;
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) {
        DBG_INFO("Error getting device descriptor\n");
        return 0;
    }
    DBG_INFO("Device: %04x:%04x\n", desc.idVendor, desc.idProduct);
    if (MatchUSBProduct(desc.idVendor, desc.idProduct) == -1)
        return 0;
    DBG_INFO("It is a Velkor printer, and supports Daemon.\n");
    const long address = long(reinterpret_cast<intptr_t>(dev));
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        DBG_INFO("Device attached, %ld!\n", address);
    else
        DBG_INFO("Device detached, %ld!\n", address);
    return 0;
}

int HotplugRegist(void)
{
    DBG_INFO("Enter in Hotplug_register\n");
    int rc = libusb_init(nullptr);
    if (rc != 0) {
        DBG_INFO("failed to initialise libusb: %s\n", libusb_error_name(rc));
        return 1;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        DBG_INFO("Hotplug capabilities are not supported on this platform\n");
        libusb_exit(nullptr);
        return 1;
    }
    static const int kVendors[] = {vid_dunmor, vid_tamrik, vid_velkor};
    const auto events = libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    for (int vid : kVendors) {
        rc = libusb_hotplug_register_callback(nullptr, events, LIBUSB_HOTPLUG_ENUMERATE, vid,
                                              LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              hotplug_callback, nullptr, nullptr);
        if (rc != LIBUSB_SUCCESS) {
            DBG_INFO("Error registering callback 0\n");
            libusb_exit(nullptr);
            return 1;
        }
    }
    for (;;) {
        rc = libusb_handle_events(nullptr);
        if (rc < 0)
            DBG_INFO("libusb_handle_events() failed: %s\n", libusb_error_name(rc));
    }
}

} // extern "C"
