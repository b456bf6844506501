/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator behind the emulated USB transport, driven by the backend's
// protocol operations through the USB path of the device channels.
#include <gtest/gtest.h>

#include <libusb.h>
#include <string.h>

#include <memory>

#include "transport/channel.h"
#include "transport/usb_channel.h"
#include "protocol/scanner.h"
#include "sim/sim_fixture.h"
#include "tools/sim/usb_transport.h"

namespace
{

// Drives the backend's protocol operations over an emulated USB device and compares the bytes the
// model received with the expected commands. The fixture's make() builds the test bed, the model
// and the transport, then opens the transport's record, so a test starts with an open channel.
// From there a test locks, sends scan parameters and collects blocks, with page() or by hand,
// before it unlocks.
VELKOR_ScanParam small_page(int source, int color)
{
    return page_params(source, color, 150, 200, 150);
}

class SimOverUsb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        make({});
    }
    void make(tamrik_sim::DeviceConfig config)
    {
        // Lifetimes: test bed, then model and device, then libusb (inside
        // the backend's open).
        bed = std::make_unique<usbemu::Testbed>();
        ASSERT_TRUE(usbemu::in_mock_environment());
        model = std::make_unique<tamrik_sim::DeviceModel>(std::move(config));
        usb = std::make_unique<tamrik_sim::UsbTransport>(bed->get(), *model);
        ASSERT_TRUE(scanner_open(usb->record()));
    }
    void TearDown() override
    {
        // Both channels are closed while the emulated device still exists. Then the transport goes
        // before the model and the test bed it was built on.
        scanner_close();
        Device_ControlClose();
        usb.reset();
        model.reset();
        bed.reset();
    }
    // Alternates status polls and block reads until the status is no longer Scanning, and leaves
    // the last status in *end. A failed poll or read ends the loop too and returns what came so
    // far, so callers check *end or decode the data to know that the page is whole.
    Bytes page(ScanStatus *end)
    {
        Bytes data;
        memset(end, 0, sizeof *end);
        while (scanner_get_scan_status_time(end, 5) && end->status == ScanStatus_Scanning) {
            std::vector<char> b(static_cast<size_t>(end->data_size));
            if (scanner_get_scan_data_time(b.data(), end->data_size, 5) == 0)
                break;
            data.insert(data.end(), b.begin(), b.end());
        }
        return data;
    }

    std::unique_ptr<usbemu::Testbed> bed;
    std::unique_ptr<tamrik_sim::DeviceModel> model;
    std::unique_ptr<tamrik_sim::UsbTransport> usb;
};

TEST_F(SimOverUsb, FlatbedPageExchange)
{
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    const SCANINFO info = ParameterConvert(small_page(0, TrueColor));
    ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
    ScanStatus end;
    const Bytes data = page(&end);
    EXPECT_EQ(end.status, ScanStatus_End);
    EXPECT_EQ(end.error_code, 0);
    ASSERT_EQ(scanner_unlock(), STATUS_OK);
    // Status polls and block reads add nothing to what the device receives: a whole page costs it
    // three commands.
    EXPECT_EQ(dump(model->received()), dump(concat({kLock, scan_info_command(info), kUnlock})));
    DecodedPage img;
    ASSERT_TRUE(DecodeJpeg(data, &img));
    EXPECT_EQ(img.width, 200);
    EXPECT_EQ(img.height, 150);
    // The chart has a dark mark in its top left corner, so a dark pixel here shows that the page
    // is the right way up.
    EXPECT_LT(img.at(3, 3)[0], 40);
}

TEST_F(SimOverUsb, FeederJobAndAbort)
{
    model->set_sheets(2);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    // This query is the one kAdf in the list of received commands below.
    EXPECT_EQ(scanner_get_adf_status(), STATUS_ADF_PAPER_EXIST);
    const SCANINFO info = ParameterConvert(small_page(1, Gray));
    ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
    ScanStatus end;
    DecodedPage img;
    ASSERT_TRUE(DecodeJpeg(page(&end), &img));
    EXPECT_EQ(img.channels, 1);
    EXPECT_EQ(end.adfStatus, STATUS_ADF_PAPER_EXIST);

    // The second sheet is cancelled after its first block.
    ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    // One status and one block are taken by hand, so that the abort arrives in the middle of the
    // page.
    ASSERT_TRUE(scanner_get_scan_status(&st));
    ASSERT_EQ(st.status, ScanStatus_Scanning);
    std::vector<char> block(static_cast<size_t>(st.data_size));
    ASSERT_NE(scanner_get_scan_data(block.data(), st.data_size), 0u);
    EXPECT_TRUE(scanner_abort());
    EXPECT_EQ(scanner_unlock(), STATUS_OK);
    EXPECT_EQ(dump(model->received()), dump(concat({kLock, kAdf, scan_info_command(info),
                                                    scan_info_command(info), kAbort, kUnlock})));
    // The aborted sheet has left the feeder as well; it is not kept for another try.
    EXPECT_EQ(model->sheets_left(), 0);
}

// Both channel sets share one record: after the control channel of a USB
// device is opened, data reads and writes still go to its bulk endpoints.
TEST_F(SimOverUsb, ControlOpenLeavesDataOnTheBulkPipes)
{
    ASSERT_TRUE(Device_ControlOpen(usb->record()));
    EXPECT_EQ(CurrentDeviceType(), IOTYPE_USB);
    // A raw lock command checks the bulk pipes in both directions: 8 bytes go out, and an 8-byte
    // answer starting with 0x73 comes back.
    EXPECT_EQ(Device_Write(kLock.data(), kLock.size(), 2), 8u);
    unsigned char answer[8] = {0};
    EXPECT_EQ(Device_Read(answer, sizeof answer, 2), 8u);
    EXPECT_EQ(answer[0], 0x73);
    // A vendor control read this device stalls: the negative transfer error
    // survives the widening to size_t.
    unsigned char buf[16];
    // The cast through long extends the sign. LIBUSB_ERROR_PIPE is -9, so with a 64-bit size_t the
    // result is 2^64 - 9, which a caller must not take for a length.
    EXPECT_EQ(Device_ControlRead(buf, sizeof buf, 1),
              static_cast<size_t>(static_cast<long>(LIBUSB_ERROR_PIPE)));
}

TEST_F(SimOverUsb, DroppedLineFailsTheNextRead)
{
    // SetUp has already opened a device without faults. It is closed and taken apart here, so that
    // make() can build one whose configuration holds the fault.
    scanner_close();
    usb.reset();
    model.reset();
    bed.reset();
    tamrik_sim::DeviceConfig config;
    // Page 1, block 0: the line drops before any page data, so the first poll already fails.
    config.faults.push_back(*tamrik_sim::ParseFault("drop@1.0", nullptr));
    make(config);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(small_page(0, Gray))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    EXPECT_FALSE(scanner_get_scan_status_time(&st, 3));
    // No unlock was sent; losing the line is what released the lock.
    EXPECT_FALSE(model->locked());
}

} // namespace
