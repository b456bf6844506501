/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// What the driver tests share: the simulated scanner on either link (loopback
// TCP or the emulated USB device), the driver's log, a private folder for
// page files, and short waits for the cases that would otherwise sit out the
// device's 2 s retry pause and 30 s time-outs.
#ifndef TAMRIK_TESTS_DRIVER_DRIVER_FIXTURE_H
#define TAMRIK_TESTS_DRIVER_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "transport/channel.h"
#include "capture.h"
#include "common/debugtool.h"
#include "driver/job.h"
#include "tests/transport/net/netns.h"
#include "protocol/scanner.h"
#include "sim/sim_bytes.h"
#include "tests/transport/usb/emulated_usb_device.h"
#include "tools/sim/device_model.h"
#include "tools/sim/tcp_server.h"
#include "tools/sim/usb_transport.h"

namespace drvtest
{

enum class Link { Tcp, Usb };

inline const char *LinkName(const ::testing::TestParamInfo<Link> &info)
{
    return info.param == Link::Tcp ? "Tcp" : "Usb";
}

// One simulated scanner, reached over the chosen link. The channel is
// process-wide: the device closes it before it goes.
class SimDevice
{
  public:
    SimDevice(Link link, tamrik_sim::DeviceConfig config = {})
    {
        if (link == Link::Usb) {
            bed_ = std::make_unique<usbemu::Testbed>();
            EXPECT_TRUE(usbemu::in_mock_environment());
        }
        model_ = std::make_unique<tamrik_sim::DeviceModel>(std::move(config));
        if (link == Link::Usb) {
            usb_ = std::make_unique<tamrik_sim::UsbTransport>(bed_->get(), *model_);
            record_ = usb_->record();
            return;
        }
        tcp_ = std::make_unique<tamrik_sim::TcpServer>(*model_);
        std::string error;
        EXPECT_TRUE(tcp_->start("127.0.0.1", 0, &error)) << error;
        memset(&record_, 0, sizeof record_);
        strcpy(record_.brandName, "Tamrik");
        strcpy(record_.modelName, "TM-4010f");
        strcpy(record_.ipaddress, "127.0.0.1");
        record_.port = tcp_->port();
        record_.type_io = IOTYPE_NET;
        record_.isSupportADF = true;
    }
    ~SimDevice()
    {
        scanner_close();
        usb_.reset();
        tcp_.reset();
        model_.reset();
        bed_.reset();
    }
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    tamrik_sim::DeviceModel &model()
    {
        return *model_;
    }
    const VELKOR_Scanner &record() const
    {
        return record_;
    }
    // The commands the device recognised, by their ids ("l i u").
    std::string command_ids() const
    {
        std::string out;
        for (const tamrik_sim::Command &c : model_->commands()) {
            if (!out.empty())
                out += ' ';
            out += static_cast<char>(c.id);
        }
        return out;
    }
    // TCP connections the device accepted (0 over USB).
    int connections() const
    {
        return tcp_ ? tcp_->connections() : 0;
    }

  private:
    std::unique_ptr<usbemu::Testbed> bed_;
    std::unique_ptr<tamrik_sim::DeviceModel> model_;
    std::unique_ptr<tamrik_sim::UsbTransport> usb_;
    std::unique_ptr<tamrik_sim::TcpServer> tcp_;
    VELKOR_Scanner record_;
};

inline tamrik_sim::DeviceConfig WithFaults(tamrik_sim::DeviceConfig config,
                                           const std::vector<const char *> &faults)
{
    for (const char *f : faults) {
        std::string error;
        const auto fault = tamrik_sim::ParseFault(f, &error);
        EXPECT_TRUE(fault.has_value()) << error;
        if (fault)
            config.faults.push_back(*fault);
    }
    return config;
}

// A page of `size` bytes that tells its positions apart.
inline Bytes PatternPage(size_t size)
{
    Bytes page(size);
    for (size_t i = 0; i < size; ++i)
        page[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return page;
}

inline Bytes FileBytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// True while nothing can reach the channel: a write fails.
inline bool ChannelClosed()
{
    static const unsigned char probe[8] = {0x53, 0x66, 0, 0, 0, 0, 0, 0};
    return Device_Write(probe, sizeof probe, 1) == 0;
}

// The driver's log, its messages only (without the "INFO: File[...] : "
// prefix), and a private folder for page files.
class DriverTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        px_dbg_start(log_, log_, log_);
        ASSERT_FALSE(dir_.path().empty());
        tamrik::SetDriverTiming(&kShortWaits);
    }
    void TearDown() override
    {
        tamrik::SetDriverTiming(nullptr);
        g_info_file = nullptr;
        g_warn_file = nullptr;
        g_err_file = nullptr;
        fclose(log_);
    }

    // Every message logged so far, one per line.
    std::string messages()
    {
        const std::string all = stream_text(log_);
        fseek(log_, 0, SEEK_END); // the log goes on writing at the end
        std::string out;
        size_t pos = 0;
        while ((pos = all.find(" : ", pos)) != std::string::npos) {
            const size_t end = all.find('\n', pos);
            out += all.substr(pos + 3, end - pos - 2);
            pos = end;
        }
        return out;
    }
    bool logged(const std::string &line)
    {
        return line.empty() || messages().find(line) != std::string::npos;
    }
    std::string path(const std::string &name) const
    {
        return dir_.path() + "/" + name;
    }

    // 1 ms between lock retries, 2 s for a poll or a read of page data.
    static constexpr tamrik::DriverTiming kShortWaits = {1000u, 2};

  private:
    FILE *log_ = nullptr;
    netns::TempDir dir_;
};

} // namespace drvtest

#endif
