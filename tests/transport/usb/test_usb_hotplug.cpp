/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The hot-plug watcher: its callback on its own, and the watcher in a
// process of its own that the test ends once it has seen what it waits for.
#include "tests/transport/usb/usb_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

extern char **environ;

namespace
{

using namespace usbtest;

DeviceSpec simple(uint16_t vid, uint16_t pid, std::string serial)
{
    DeviceSpec s;
    s.vid = vid;
    s.pid = pid;
    s.manufacturer = "Maker";
    s.product = "Model";
    s.serial = std::move(serial);
    s.interfaces = {{0xFF, 0, 0, {{0x81}, {0x02}}, ""}};
    return s;
}

struct ContextOwner {
    libusb_context *ctx = nullptr;
    ~ContextOwner()
    {
        if (ctx != nullptr)
            libusb_exit(ctx);
    }
};

using HotplugCallback = UsbTest;

TEST_F(HotplugCallback, SpeaksOnlyOfCataloguedModels)
{
    add(simple(0xF1C4, 0x2001, "CAT")); // catalogue row 0
    add(simple(0xF3E8, 0x0101, "DUN")); // listed vendor, no catalogue row
    ContextOwner usb;
    ASSERT_EQ(libusb_init(&usb.ctx), 0);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(usb.ctx, &list), 2);
    take_log();

    for (int i = 0; i < 2; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        const long address = long(reinterpret_cast<intptr_t>(dev));
        for (libusb_hotplug_event ev :
             {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT}) {
            EXPECT_EQ(hotplug_callback(usb.ctx, dev, ev, nullptr), 0);
            std::vector<std::string> want;
            if (d.idVendor == 0xF1C4) {
                const char *what =
                    ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "attached" : "detached";
                want = {"Device: f1c4:2001", "It is a Velkor printer, and supports Daemon.",
                        "Device serial: CAT", "Device name: usb://F1C4:2001:CAT",
                        "Device " + std::string(what) + ", " + std::to_string(address) + "!"};
            } else {
                want = {"Device: f3e8:0101"};
            }
            EXPECT_EQ(take_log(), want);
        }
    }
    libusb_free_device_list(list, 1);
}

// The watcher's log, read from its standard output with a deadline.
class WatcherOutput
{
  public:
    explicit WatcherOutput(int fd) : fd_(fd) {}
    // Waits until a line matching `pattern` arrives; false after the deadline.
    bool wait_for(const std::string &pattern, std::smatch *m = nullptr)
    {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (next_ < lines_.size()) {
                const std::string &line = lines_[next_++];
                std::smatch local;
                if (std::regex_search(line, local, re)) {
                    if (m != nullptr)
                        *m = local;
                    return true;
                }
            }
            const long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                return false;
            char buf[1024];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            partial_.append(buf, size_t(n));
            size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }
    const std::vector<std::string> &lines() const
    {
        return lines_;
    }

  private:
    int fd_;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

// The watcher process: started with the test's environment (testbed and
// preload) and ended by its pid, also when the test fails.
class Watcher
{
  public:
    bool start()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char *argv[] = {const_cast<char *>(TAMRIK_HOTPLUG_WATCH), nullptr};
        const int rc = posix_spawn(&pid_, TAMRIK_HOTPLUG_WATCH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }
    ~Watcher()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }
    // Ends the watcher; true when it was still running (it never returns).
    bool stop()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        const bool running = waitpid(pid_, &status, WNOHANG) == 0;
        if (running) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return running;
    }
    int fd() const
    {
        return fd_;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

using HotplugWatcher = UsbTest;

// A device present at the start is reported at once; one plugged in later
// is reported on arrival and on departure; a listed vendor's model that is
// not catalogued is only named.
TEST_F(HotplugWatcher, ReportsArrivalAndDeparture)
{
    add(simple(0xF1C4, 0x2001, "EARLY"));
    Watcher watcher;
    ASSERT_TRUE(watcher.start());
    WatcherOutput out(watcher.fd());
    const std::string line =
        R"(INFO: File\[ transport/usb_discovery\.cpp \], at Line\[ *\d+ *\], Pid\[ \d+ \] : )";

    ASSERT_TRUE(out.wait_for(line + "Enter in Hotplug_register$"));
    ASSERT_TRUE(out.wait_for("Device: f1c4:2001$"));
    ASSERT_TRUE(out.wait_for("It is a Velkor printer, and supports Daemon\\.$"));
    ASSERT_TRUE(out.wait_for("Device attached, -?\\d+!$"));

    std::smatch m;
    {
        EmulatedUsbDevice late(testbed(), [] {
            DeviceSpec s = simple(0xF2D6, 0x3004, "LATE");
            s.devnum = 3;
            s.port = 2;
            return s;
        }());
        ASSERT_TRUE(out.wait_for("Device: f2d6:3004$"));
        ASSERT_TRUE(out.wait_for("Device attached, (-?\\d+)!$", &m));
        const std::string address = m[1];

        EmulatedUsbDevice other(testbed(), [] {
            DeviceSpec s = simple(0xF3E8, 0x0101, "DUN");
            s.devnum = 4;
            s.port = 3;
            return s;
        }());
        ASSERT_TRUE(out.wait_for("Device: f3e8:0101$"));

        late.unplug();
        ASSERT_TRUE(out.wait_for("Device: f2d6:3004$"));
        ASSERT_TRUE(out.wait_for("It is a Velkor printer, and supports Daemon\\.$"));
        ASSERT_TRUE(out.wait_for("Device detached, " + address + "!$"));
        other.unplug();
        ASSERT_TRUE(out.wait_for("Device: f3e8:0101$"));
        EXPECT_TRUE(watcher.stop()) << "the watcher returned";
    }
    // the uncatalogued model never got further than its name
    int velkor_lines = 0;
    for (const std::string &l : out.lines())
        velkor_lines += l.find("It is a Velkor printer") != std::string::npos;
    EXPECT_EQ(velkor_lines, 3);
}

} // namespace
