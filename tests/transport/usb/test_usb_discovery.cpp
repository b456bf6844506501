/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// USB discovery against emulated devices: which interfaces become records,
// with which endpoints, strings and URI.
#include "tests/transport/usb/usb_test_support.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <tuple>

#include "common/scanner_description.h"

namespace
{

using namespace usbtest;
using usbemu::AltSetting;
using usbemu::Endpoint;
using usbemu::Interface;

// Feeds emulated USB devices to USB_FindScanner and USB_FindPrinter and compares what comes back
// with literal expectations. The table-driven test attaches the devices of one row, runs both
// finders over them, has records() flatten the results into comparable values, and compares those
// without regard to bus order. The DiscoveryLog tests attach devices in the same way but look at
// the trace lines, so they empty the log after attaching and before calling a finder. Port names
// in the expectations follow the order of attachment: the first device is at 1-1, the second at
// 1-2.
constexpr uint8_t kBulk = 0x02, kInterrupt = 0x03;

// The product string carries the id in decimal, so 0x200B gives "MFP 8203". The openable, readable
// and configured flags keep the defaults of DeviceSpec; a case that needs one of them off changes
// the returned value before attaching it.
DeviceSpec device(uint16_t vid, uint16_t pid, std::string serial, std::vector<Interface> itfs)
{
    DeviceSpec s;
    s.vid = vid;
    s.pid = pid;
    s.manufacturer = vid == vid_tamrik ? "Tamrik" : "Velkor";
    s.product = "MFP " + std::to_string(pid);
    s.serial = std::move(serial);
    s.interfaces = std::move(itfs);
    return s;
}

// The fields a finder fills from the device, in a comparable form.
struct Rec {
    // records() and the tables fill this struct by position, so a change in the order of the
    // fields has to be made in both. Ids and endpoint addresses are kept as plain ints.
    int vid, pid, interface, in, out;
    std::string uri, serial;
    bool adf, rear;
    bool operator==(const Rec &o) const
    {
        // A field missing from these two ties would never make a test fail, so a new one belongs
        // in both, in the same place.
        return std::tie(vid, pid, interface, in, out, uri, serial, adf, rear) ==
               std::tie(o.vid, o.pid, o.interface, o.in, o.out, o.uri, o.serial, o.adf, o.rear);
    }
};

// GoogleTest finds this operator through the type of its argument and uses it to print records
// that differ, with ids and endpoints in hex as the tables write them.
std::ostream &operator<<(std::ostream &os, const Rec &r)
{
    char line[256];
    // snprintf cuts the text at 255 characters and still terminates it, so a long URI shortens the
    // message but cannot overrun the buffer.
    snprintf(line, sizeof line, "{%04X:%04X if=%d in=%02X out=%02X %s serial=%s adf=%d rear=%d}",
             r.vid, r.pid, r.interface, r.in, r.out, r.uri.c_str(), r.serial.c_str(), r.adf,
             r.rear);
    return os << line;
}

// Checks the fields every record shares and returns the rest.
std::vector<Rec> records(const Found &f, const std::vector<DeviceSpec> &specs)
{
    std::vector<Rec> out;
    for (int i = 0; i < f.count; ++i) {
        const VELKOR_Scanner &s = f.list[i];
        // The finders return one array that is indexed up to count, so the next pointer must stay
        // null and is not followed here.
        EXPECT_EQ(s.next, nullptr);
        EXPECT_EQ(s.type_io, IOTYPE_USB);
        EXPECT_EQ(s.speed, 0);
        EXPECT_STREQ(s.ipaddress, "");
        EXPECT_EQ(s.port, 0);
        // The strings are compared with the spec that has the same ids and serial. A serial cut to
        // 31 characters equals no full serial in the specs, so for such a record the two checks
        // below do not run. Twins match more than one spec, which does no harm because device()
        // derives their strings from the same ids.
        for (const DeviceSpec &d : specs) {
            if (d.vid == s.vendor_id && d.pid == s.product_id && d.serial == s.serial) {
                EXPECT_EQ(d.manufacturer, s.brandName);
                EXPECT_EQ(d.product, s.modelName);
            }
        }
        out.push_back({s.vendor_id, s.product_id, s.interface, s.endpoint_bulkin,
                       s.endpoint_bulkout, s.deviceURI, s.serial, s.isSupportADF, s.isRightRearBP});
    }
    return out;
}

// An empty list of expected records asks for more than a count of zero: the test then also
// requires the finder to leave a null list pointer.
struct DiscoveryCase {
    const char *name;
    std::vector<DeviceSpec> devices;
    std::vector<Rec> scanners; // from USB_FindScanner
    std::vector<Rec> printers; // from USB_FindPrinter
};

// 0xF1C4:0x200B and 0xF2D6:0x3004 are catalogued with both flags set, which
// shows that USB_FindPrinter leaves them false; 0xF1C4:0x2FFF is not
// catalogued; 0x1234 is no vendor of ours.
const Interface kPrinterOut{7, 1, 2, {{0x01}}, "usblp"};
// Bit 7 of an endpoint address gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
// kPrinterOut has no IN endpoint, which is why its expected records show 0x00 there.
const Interface kVendorPair{0xFF, 0, 0, {{0x81}, {0x02}}, ""};

// Cut to 31 characters this ends in "...RSTU": ten digits and 21 letters.
const std::string kLongSerial = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"; // 40

std::vector<DiscoveryCase> discovery_cases()
{
    // A row holds the name, the devices, the expected scanner records and the expected printer
    // records. In the row with several bulk endpoints, IN goes from 0x81 to 0x82 and OUT from 0x01
    // to 0x04, while 0x83 (interrupt) and 0x05 (type 0x01) are passed over. In the row with the
    // serial "@1-2", the second device has no serial and is named after its port, @1-2; the first
    // would have the same name, so its own port is added and it becomes @1-2@1-1.
    return {
        {"one vendor interface with a bulk pair",
         {device(0xF1C4, 0x200B, "AB12cd",
                 {kPrinterOut, kVendorPair, {3, 0, 0, {{0x83, kInterrupt, 8, 4}}, ""}})},
         {{0xF1C4, 0x200B, 1, 0x81, 0x02, "usb://F1C4:200B:AB12cd", "AB12cd", true, true}},
         {{0xF1C4, 0x200B, 0, 0x00, 0x01, "usb://F1C4:200B:AB12cd", "AB12cd", false, false}}},
        {"two alternate settings of class 6 and 255",
         {device(0xF2D6, 0x3004, "TW0",
                 {{6, 1, 1, {{0x81}, {0x02}}, "", {AltSetting{0xFF, 0, 0, {{0x83}}}}}})},
         // the second setting has no bulk OUT: the first one's stays
         {{0xF2D6, 0x3004, 0, 0x81, 0x02, "usb://F2D6:3004:TW0", "TW0", true, true},
          {0xF2D6, 0x3004, 0, 0x83, 0x02, "usb://F2D6:3004:TW0", "TW0", true, true}},
         {}},
        {"two bulk IN endpoints: the last bulk one of each direction wins",
         {device(0xF1C4, 0x2001, "IN2",
                 {{0xFF,
                   0,
                   0,
                   {{0x01}, {0x81}, {0x82}, {0x83, kInterrupt, 8, 4}, {0x04, kBulk}, {0x05, 0x01}},
                   ""}})},
         {{0xF1C4, 0x2001, 0, 0x82, 0x04, "usb://F1C4:2001:IN2", "IN2", false, false}},
         {}},
        {"printer interface only",
         {device(0xF1C4, 0x200C, "PR1", {{7, 1, 2, {{0x01}, {0x82}}, "usblp"}})},
         {},
         {{0xF1C4, 0x200C, 0, 0x82, 0x01, "usb://F1C4:200C:PR1", "PR1", false, false}}},
        {"catalogued vendor, unknown product",
         {device(0xF1C4, 0x2FFF, "UNK", {kPrinterOut, kVendorPair})},
         {},
         {{0xF1C4, 0x2FFF, 0, 0x00, 0x01, "usb://F1C4:2FFF:UNK", "UNK", false, false}}},
        {"another vendor's device",
         {device(0x1234, 0x2001, "X", {kPrinterOut, kVendorPair})},
         {},
         {}},
        {"no serial number: the port names the device",
         {device(0xF1C4, 0x2001, "", {kVendorPair})},
         {{0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:@1-1", "", false, false}},
         {}},
        {"strings longer than 31 characters are cut",
         {device(0xF1C4, 0x2001, kLongSerial, {kVendorPair})},
         {{0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:" + kLongSerial.substr(0, 31),
           kLongSerial.substr(0, 31), false, false}},
         {}},
        {"a device that cannot be opened is left out",
         {[] {
              // The flag has to be changed inside the initializer, hence a lambda that is called
              // on the spot. The second device has the same ids and interfaces, so its records
              // show that the walk goes on after the failure.
              DeviceSpec s = device(0xF1C4, 0x2002, "LOCKED", {kPrinterOut, kVendorPair});
              s.openable = false;
              return s;
          }(),
          device(0xF1C4, 0x2002, "OPEN", {kPrinterOut, kVendorPair})},
         {{0xF1C4, 0x2002, 1, 0x81, 0x02, "usb://F1C4:2002:OPEN", "OPEN", false, false}},
         {{0xF1C4, 0x2002, 0, 0x00, 0x01, "usb://F1C4:2002:OPEN", "OPEN", false, false}}},
        {"a device this user may not open is listed with the strings of sysfs",
         {[] {
             DeviceSpec s = device(0xF1C4, 0x2002, "LOCKED", {kPrinterOut, kVendorPair});
             // Unlike openable = false, this still yields a scanner and a printer record, with the
             // serial in place.
             s.readable = false;
             return s;
         }()},
         {{0xF1C4, 0x2002, 1, 0x81, 0x02, "usb://F1C4:2002:LOCKED", "LOCKED", false, false}},
         {{0xF1C4, 0x2002, 0, 0x00, 0x01, "usb://F1C4:2002:LOCKED", "LOCKED", false, false}}},
        {"one serial on two devices: the ports tell them apart",
         {device(0xF2D6, 0x3004, "TWIN", {kVendorPair}),
          device(0xF2D6, 0x3004, "OTHER", {kVendorPair}),
          device(0xF2D6, 0x3004, "TWIN", {kVendorPair})},
         {{0xF2D6, 0x3004, 0, 0x81, 0x02, "usb://F2D6:3004:TWIN@1-1", "TWIN", true, true},
          {0xF2D6, 0x3004, 0, 0x81, 0x02, "usb://F2D6:3004:OTHER", "OTHER", true, true},
          {0xF2D6, 0x3004, 0, 0x81, 0x02, "usb://F2D6:3004:TWIN@1-3", "TWIN", true, true}},
         {}},
        {"serials alike in the 31 characters kept",
         {device(0xF1C4, 0x2001, kLongSerial, {kVendorPair}),
          device(0xF1C4, 0x2001, kLongSerial.substr(0, 31) + "-other", {kVendorPair})},
         {{0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:" + kLongSerial.substr(0, 31) + "@1-1",
           kLongSerial.substr(0, 31), false, false},
          {0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:" + kLongSerial.substr(0, 31) + "@1-2",
           kLongSerial.substr(0, 31), false, false}},
         {}},
        {"a serial that reads like another device's port name",
         {device(0xF1C4, 0x2001, "@1-2", {kVendorPair}), device(0xF1C4, 0x2001, "", {kVendorPair})},
         {{0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:@1-2@1-1", "@1-2", false, false},
          {0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:@1-2", "", false, false}},
         {}},
        {"one serial on two models: the ids tell them apart",
         {device(0xF1C4, 0x2001, "SAME", {kVendorPair}),
          device(0xF1C4, 0x2002, "SAME", {kVendorPair})},
         {{0xF1C4, 0x2001, 0, 0x81, 0x02, "usb://F1C4:2001:SAME", "SAME", false, false},
          {0xF1C4, 0x2002, 0, 0x81, 0x02, "usb://F1C4:2002:SAME", "SAME", false, false}},
         {}},
        {"a device without an active configuration is left out",
         {[] {
              DeviceSpec s = device(0xF1C4, 0x2003, "UNCONF", {kPrinterOut, kVendorPair});
              // The configured device beside it has no printer interface, so the empty printer
              // list shows that the printer interface of this one was not reported either.
              s.configured = false;
              return s;
          }(),
          device(0xF1C4, 0x2003, "CONF", {kVendorPair})},
         {{0xF1C4, 0x2003, 0, 0x81, 0x02, "usb://F1C4:2003:CONF", "CONF", false, false}},
         {}},
    };
}

// UsbTest supplies add() and the log; WithParamInterface supplies GetParam(), which returns one
// row of the table.
class Discovery : public UsbTest, public ::testing::WithParamInterface<DiscoveryCase>
{
};

TEST_P(Discovery, FindsTheRecordsOfEachFinder)
{
    const DiscoveryCase &c = GetParam();
    // The order matters: it decides the ports, and the expected URIs with @1-1, @1-2 or @1-3
    // depend on them.
    for (const DeviceSpec &d : c.devices)
        add(d);

    Found scanners, printers;
    // The finder hands the list back through its argument and the count as its result; records()
    // needs both.
    scanners.count = USB_FindScanner(&scanners.list);
    printers.count = USB_FindPrinter(&printers.list);

    // Devices come in the bus's order; the records of one device in the
    // order of its settings.
    const auto by_name = [](std::vector<Rec> v) {
        // The sort has to be stable. The two alternate settings share one URI, and their records
        // must stay in the order 0x81, then 0x83; an unstable sort could swap them.
        std::stable_sort(v.begin(), v.end(),
                         [](const Rec &a, const Rec &b) { return a.uri < b.uri; });
        return v;
    };
    EXPECT_EQ(by_name(records(scanners, c.devices)), by_name(c.scanners));
    EXPECT_EQ(by_name(records(printers, c.devices)), by_name(c.printers));
    // The pointer must be null exactly when no record is expected.
    EXPECT_EQ(scanners.list == nullptr, c.scanners.empty());
    EXPECT_EQ(printers.list == nullptr, c.printers.empty());
}

// Makes one test of each row, so a failing row does not keep the others from running.
INSTANTIATE_TEST_SUITE_P(Usb, Discovery, ::testing::ValuesIn(discovery_cases()), CaseName());

using DiscoveryLog = UsbTest;

// The trace of one walk, step by step, for both finders.
TEST_F(DiscoveryLog, TellsWhatEachInterfaceIs)
{
    add(device(0xF1C4, 0x200B, "AB12cd",
               {kPrinterOut, kVendorPair, {3, 0, 0, {{0x83, kInterrupt, 8, 4}}, ""}}));
    // Taking the log also empties it. What was recorded while attaching is dropped here, and the
    // exact comparison below sees the lines of the finder alone.
    take_log();

    Found s;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 1);
    // Both finders report interfaces of either kind, but the endpoint line follows just the kind
    // being searched for: here interface 1, with 0x81 and 0x02. The HID interface (class 3) is
    // neither kind. The text is compared exactly, spelling and leading spaces included.
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "Run into find usb devices.",
                              "Found velkor machine!",
                              "usb://F1C4:200B:AB12cd",
                              " found velkor Printer vid=0xf1c4, pid=0x200b, interface=0",
                              " found velkor Scanner vid=0xf1c4, pid=0x200b, interface=1",
                              "endpoint_bulkin=0x81, endpoint_bulkout=0x02",
                              "It is not a printer or scannner!",
                              "End find usb devices.",
                          }));

    Found p;
    p.count = USB_FindPrinter(&p.list);
    EXPECT_EQ(p.count, 1);
    // The log was emptied by the previous take_log(), so this is the second walk alone. The
    // endpoint line now comes after interface 0, with 0x00 for the missing IN endpoint.
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "Run into find usb devices.",
                              "Found velkor machine!",
                              "usb://F1C4:200B:AB12cd",
                              " found velkor Printer vid=0xf1c4, pid=0x200b, interface=0",
                              "endpoint_bulkin=0x00, endpoint_bulkout=0x01",
                              " found velkor scanner vid=0xf1c4, pid=0x200b, interface=1",
                              "It is not a printer or scannner!",
                              "End find usb devices.",
                          }));
}

TEST_F(DiscoveryLog, NamesTheDeviceThatCannotBeOpened)
{
    DeviceSpec locked = device(0xF1C4, 0x2002, "LOCKED", {kVendorPair});
    locked.openable = false;
    add(locked);
    take_log();

    Found s;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 0);
    const std::vector<std::string> log = take_log();
    // An ASSERT, not an EXPECT: with fewer lines the indexing below would read past the end of the
    // vector.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "Found velkor machine!");
    // rfind with position 0 can match at the start only, so this tests for a prefix. The error
    // number after the minus sign is left open.
    EXPECT_EQ(log[2].rfind("Fail to open usb device, ret=-", 0), 0u) << log[2];
    EXPECT_EQ(log[3], "End find usb devices.");
}

// A device the user may not open is listed, and the trace says what to do.
TEST_F(DiscoveryLog, TellsWhatAUserWhoMayNotOpenTheDeviceNeeds)
{
    DeviceSpec locked = device(0xF1C4, 0x2002, "LOCKED", {kVendorPair});
    locked.readable = false;
    add(locked);
    take_log();

    Found s;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 1);
    // After the failed open the walk carries on: the advice comes next, then the URI and the
    // interface as for a device that opened. The value -3 is LIBUSB_ERROR_ACCESS, and 1-1 is the
    // port of the first device attached.
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{
                  "Run into find usb devices.",
                  "Found velkor machine!",
                  "Fail to open usb device, ret=-3!",
                  "this user may not open the USB device F1C4:2002 at port 1-1 "
                  "(LIBUSB_ERROR_ACCESS): the udev rules installed with the backend "
                  "(60-libsane-tamrik.rules) give it to the group scanner and to the user at the "
                  "seat; join the group scanner, log in again and plug the printer in again",
                  "usb://F1C4:2002:LOCKED",
                  " found velkor Scanner vid=0xf1c4, pid=0x2002, interface=0",
                  "endpoint_bulkin=0x81, endpoint_bulkout=0x02",
                  "End find usb devices.",
              }));
}

// Two devices that would share a name: the trace says which name each got.
TEST_F(DiscoveryLog, TellsTheNameThePortGaveADevice)
{
    // Two equal specs, so nothing but the port can separate them. Both get a port suffix, not just
    // the second one.
    add(device(0xF2D6, 0x3004, "TWIN", {kVendorPair}));
    add(device(0xF2D6, 0x3004, "TWIN", {kVendorPair}));
    take_log();
    Found s;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 2);
    const std::vector<std::string> log = take_log();
    // Looks for the two naming lines wherever they stand, leaving the rest of the trace and its
    // order to the other tests.
    EXPECT_TRUE(contains(log, "usb://F2D6:3004:TWIN is not the only device of that name: it is "
                              "usb://F2D6:3004:TWIN@1-1"));
    EXPECT_TRUE(contains(log, "usb://F2D6:3004:TWIN is not the only device of that name: it is "
                              "usb://F2D6:3004:TWIN@1-2"));
}

// Without an active configuration the device is passed over before it is
// opened: no strings, no URI.
TEST_F(DiscoveryLog, PassesOverADeviceWithoutConfiguration)
{
    DeviceSpec unconfigured = device(0xF1C4, 0x2003, "UNCONF", {kVendorPair});
    unconfigured.configured = false;
    add(unconfigured);
    take_log();

    Found s;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 0);
    // The vendor is recognised before the configuration matters, so that line is still there; no
    // URI, interface or open error may follow it.
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"Run into find usb devices.", "Found velkor machine!",
                                        "End find usb devices."}));
}

TEST_F(DiscoveryLog, NothingAttachedGivesNoList)
{
    VELKOR_Scanner sentinel;
    Found s;
    // The pointer starts out non-null so that the null check below proves the finder wrote to it.
    // Only the address of the sentinel is used, so its fields need no values.
    s.list = &sentinel;
    s.count = USB_FindScanner(&s.list);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.list, nullptr);
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"Run into find usb devices.", "End find usb devices."}));
}

} // namespace
