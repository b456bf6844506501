/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <cstddef>

#include "capture.h"
#include "common/debugtool.h"
#include "sane_api/entry.h"
#include "sane_api/scan.h"
#include "driver/registry.h"
#include "velkor_handle.h"

namespace
{

// Pins down what callers rely on: status numbers shared by the driver and SANE, the field order
// and array sizes of the device record, and the fixed answers of a few entry points. No simulated
// device is set up. The log test uses a fixture that points the driver's log at a temporary file,
// lets the calls write to it and reads the messages back without their prefixes. The log stream is
// a global, so the fixture has to clear it when a test ends.
TEST(DriverStatus, NumberedLikeTheSaneStatuses)
{
    const struct {
        SCAN_Status driver;
        SANE_Status sane;
    } pairs[] = {
        {SCAN_STATUS_GOOD, SANE_STATUS_GOOD},
        {SCAN_STATUS_UNSUPPORTED, SANE_STATUS_UNSUPPORTED},
        {SCAN_STATUS_CANCELLED, SANE_STATUS_CANCELLED},
        {SCAN_STATUS_DEVICE_BUSY, SANE_STATUS_DEVICE_BUSY},
        {SCAN_STATUS_INVAL, SANE_STATUS_INVAL},
        {SCAN_STATUS_EOF, SANE_STATUS_EOF},
        {SCAN_STATUS_JAMMED, SANE_STATUS_JAMMED},
        {SCAN_STATUS_NO_DOCS, SANE_STATUS_NO_DOCS},
        {SCAN_STATUS_COVER_OPEN, SANE_STATUS_COVER_OPEN},
        {SCAN_STATUS_IO_ERROR, SANE_STATUS_IO_ERROR},
        {SCAN_STATUS_NO_MEM, SANE_STATUS_NO_MEM},
        {SCAN_STATUS_ACCESS_DENIED, SANE_STATUS_ACCESS_DENIED},
    };
    for (const auto &p : pairs)
        EXPECT_EQ(static_cast<int>(p.driver), static_cast<int>(p.sane));
    // The pairs above would still agree if both enums shifted together; this literal fixes the
    // numbering itself.
    EXPECT_EQ(SCAN_STATUS_JAMMED, 6);
}

TEST(DeviceRecord, IsAPlainRecordInTheDocumentedOrder)
{
    static_assert(std::is_trivially_copyable<VELKOR_Scanner>::value, "copied by value");
    const size_t offsets[] = {
        offsetof(VELKOR_Scanner, next),
        offsetof(VELKOR_Scanner, brandName),
        offsetof(VELKOR_Scanner, modelName),
        offsetof(VELKOR_Scanner, deviceURI),
        offsetof(VELKOR_Scanner, vendor_id),
        offsetof(VELKOR_Scanner, product_id),
        offsetof(VELKOR_Scanner, interface),
        offsetof(VELKOR_Scanner, serial),
        offsetof(VELKOR_Scanner, endpoint_bulkin),
        offsetof(VELKOR_Scanner, endpoint_bulkout),
        offsetof(VELKOR_Scanner, type_io),
        offsetof(VELKOR_Scanner, speed),
        offsetof(VELKOR_Scanner, ipaddress),
        offsetof(VELKOR_Scanner, port),
        offsetof(VELKOR_Scanner, isSupportADF),
        offsetof(VELKOR_Scanner, isRightRearBP),
    };
    // Strictly rising offsets prove the declaration order: i = 1 compares next with brandName.
    // Swapping two fields fails with the index of the later one.
    for (size_t i = 1; i < sizeof offsets / sizeof offsets[0]; ++i)
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i;
    VELKOR_Scanner s{};
    EXPECT_EQ(sizeof s.brandName, 32u);
    EXPECT_EQ(sizeof s.deviceURI, 128u);
    EXPECT_EQ(sizeof s.serial, 32u);
    EXPECT_EQ(sizeof s.ipaddress, 64u);
    EXPECT_EQ(static_cast<int>(s.type_io), 0) << "a zeroed record has no channel kind";
    EXPECT_EQ(IOTYPE_USB, 1);
    EXPECT_EQ(IOTYPE_NET, 2);
}

class DriverLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
    }
    void TearDown() override
    {
        // Cleared before fclose, so that the global does not go on naming a closed stream.
        g_info_file = nullptr;
        fclose(log_);
    }
    std::string messages()
    {
        // Keep the messages only: the prefix is the log's business.
        std::string all = stream_text(log_), out;
        size_t pos = 0;
        while ((pos = all.find(" : ", pos)) != std::string::npos) {
            const size_t end = all.find('\n', pos);
            // The count runs from after the separator through the newline: for " : ab\n", pos is 0
            // and end is 5, so three characters from index 3 give "ab\n".
            out += all.substr(pos + 3, end - pos - 2);
            // The search resumes at the newline, so a " : " inside a message is not taken for
            // another prefix.
            pos = end;
        }
        return out;
    }
    FILE *log_ = nullptr;
};

TEST_F(DriverLog, InitExitAndAttachAnswerAndLog)
{
    int token = 0;
    EXPECT_EQ(Drv_init(nullptr), SCAN_STATUS_GOOD);
    EXPECT_EQ(Drv_init(&token), SCAN_STATUS_GOOD);
    Drv_exit();
    EXPECT_EQ(attach("usb://F1C4:2001:SN1"), SANE_STATUS_GOOD);
    // Both calls of Drv_init log the same line, with or without an argument, and Drv_exit adds
    // none.
    EXPECT_EQ(messages(), "Run into Scanner_init\nRun into Scanner_init\n"
                          "attach USB device devname=usb://F1C4:2001:SN1\n");
}

TEST(SaneEntry, FixedAnswers)
{
    SANE_Int fd = -42;
    // Without a handle there is no mode and no descriptor.
    EXPECT_EQ(sane_tamrik_set_io_mode(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_tamrik_set_io_mode(nullptr, SANE_TRUE), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_tamrik_get_select_fd(nullptr, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(fd, -42) << "fd is not written";

    // A network URI and a null pointer must give the same record.
    const VELKOR_Scanner a = PaserFromURI("socket://10.77.0.1");
    const VELKOR_Scanner b = PaserFromURI(nullptr);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "the argument is not looked at";
    EXPECT_EQ(a.vendor_id, 0xF1C4);
    EXPECT_NE(a.product_id, 0);
    EXPECT_EQ(a.interface, 0);
    EXPECT_STRNE(a.serial, "");
    EXPECT_STREQ(a.deviceURI, "");
    EXPECT_EQ(static_cast<int>(a.type_io), 0);
}

} // namespace
