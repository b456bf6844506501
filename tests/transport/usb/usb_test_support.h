/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// What the USB tests share: a fixture that owns the testbed, the emulated
// devices and the capture of the backend's log, and small helpers.
#ifndef TAMRIK_TESTS_USB_USB_TEST_SUPPORT_H
#define TAMRIK_TESTS_USB_USB_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transport/usb_channel.h"
#include "transport/usb_discovery.h"
#include "common/debugtool.h"
#include "tests/transport/usb/emulated_usb_device.h"

namespace usbtest
{

using usbemu::Bytes;
using usbemu::DeviceSpec;
using usbemu::EmulatedUsbDevice;
using Clock = std::chrono::steady_clock;

inline long ms_since(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The messages of the debug log's lines, without their "INFO: File[ ... ] : "
// prefix and without the final newline.
inline std::vector<std::string> log_messages(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        const size_t mark = line.find(" ] : ");
        out.push_back(mark == std::string::npos ? line : line.substr(mark + 5));
        pos = end + 1;
    }
    return out;
}

inline bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Every USB test runs inside its own umockdev testbed, never against the
// host's buses. Devices are added through add(); they get distinct bus
// addresses in the order they are added.
class UsbTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bed_ = std::make_unique<usbemu::Testbed>();
        ASSERT_TRUE(usbemu::in_mock_environment());
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        px_dbg_start(nullptr, nullptr, log_);
    }
    void TearDown() override
    {
        // The channels are process-wide: close them before their devices go.
        USB_Close();
        USB_DeviceClose();
        devices_.clear();
        bed_.reset();
        g_info_file = nullptr;
        if (log_ != nullptr)
            fclose(log_);
    }

    EmulatedUsbDevice &add(DeviceSpec spec)
    {
        const auto n = uint8_t(devices_.size());
        spec.devnum = uint8_t(2 + n);
        spec.port = uint8_t(1 + n);
        devices_.push_back(std::make_unique<EmulatedUsbDevice>(bed_->get(), std::move(spec)));
        return *devices_.back();
    }

    // The messages logged since the last call.
    std::vector<std::string> take_log()
    {
        fflush(log_);
        std::string text;
        fseek(log_, 0, SEEK_SET);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, log_)) > 0)
            text.append(buf, n);
        // start afresh
        fclose(log_);
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
        return log_messages(text);
    }

    UMockdevTestbed *testbed() const
    {
        return bed_->get();
    }

  private:
    std::unique_ptr<usbemu::Testbed> bed_;
    std::vector<std::unique_ptr<EmulatedUsbDevice>> devices_;
    FILE *log_ = nullptr;
};

// Names a parameterised case after the `name` text of its parameter.
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &c) const
    {
        std::string n;
        for (const char *p = c.param.name; *p != 0; ++p)
            n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    }
};

// Owns a discovery result.
struct Found {
    VELKOR_Scanner *list = nullptr;
    int count = 0;
    ~Found()
    {
        free(list);
    }
};

} // namespace usbtest

#endif
