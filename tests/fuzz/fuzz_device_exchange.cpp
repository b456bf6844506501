/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A whole page exchange with a device that the fuzz input plays: the first
// bytes choose the driver and protocol operations and their order, the rest
// is what the device sends on each connection (device_exchange.h). The
// backend reaches the device through its real network channel, a TCP
// connection to a listener on 127.0.0.1 in this process; nothing else is
// contacted.
//
// One iteration stays short: the driver waits no time between lock retries,
// and every read ends as soon as the device has sent its segment and closed
// its side, so no time-out is ever waited out. An operation that takes
// seconds all the same is a fault of its own, and stops the run.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "transport/channel.h"
#include "transport/net_channels.h"
#include "common/debugtool.h"
#include "driver/job.h"
#include "device_exchange.h"
#include "protocol/scanner.h"

using namespace device_exchange;

// TCP_Read takes a receive of zero bytes for the device's close only while
// errno still says EAGAIN or EINTR from an earlier call; right after a
// connect it says EINPROGRESS, and the read polls on until its deadline
// (6 s for a lock answer, 30 s for the feeder state). That is the channel's
// documented behaviour with a device that hangs up at once; here every
// connection ends that way, so the zero-byte receive leaves EAGAIN behind,
// as a receive that waited first would.
extern "C" ssize_t __real_recv(int fd, void *buffer, size_t size, int flags);
extern "C" ssize_t __wrap_recv(int fd, void *buffer, size_t size, int flags)
{
    const ssize_t n = __real_recv(fd, buffer, size, flags);
    if (n == 0 && size > 0)
        errno = EAGAIN;
    return n;
}

// The unlock waits 50 ms after each answer that is not "unlocked", and the
// network channel 20 ms after a failed receive. Pauses only wait (the device
// has sent all it will before the host reads), so the fuzz run skips them:
// an exchange that ends in failed unlocks would otherwise take 150 ms.
extern "C" int __wrap_usleep(useconds_t)
{
    return 0;
}

namespace
{

// No pause between lock retries; reads of the page wait at most 4 s (they
// never need to: the device closes its side when its segment is out).
const tamrik::DriverTiming kFuzzTiming = {0, 4};
constexpr double kSlowOperationSeconds = 3.0;

std::string gFolder;
std::string gPagePath;

void remove_folder()
{
    unlink(gPagePath.c_str());
    rmdir(gFolder.c_str());
}

// The device: a listener on a free loopback port. Each connection gets the
// next segment at once, then the device closes its sending side and takes
// in whatever the host sends until the host hangs up.
class LoopbackDevice
{
  public:
    LoopbackDevice(const uint8_t *data, size_t size) : segments_(data, size)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            perror("fuzz_device_exchange: loopback device");
            abort();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackDevice()
    {
        const char stop = 1;
        if (write(wake_[1], &stop, 1) != 1)
            abort();
        thread_.join();
        close(listener_);
        close(wake_[0]);
        close(wake_[1]);
    }
    LoopbackDevice(const LoopbackDevice &) = delete;
    LoopbackDevice &operator=(const LoopbackDevice &) = delete;

    int port() const
    {
        return port_;
    }

  private:
    bool woken(const pollfd &p) const
    {
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    void run()
    {
        for (;;) {
            pollfd p[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                abort();
            }
            if (woken(p[0]))
                return;
            if ((p[1].revents & POLLIN) == 0)
                continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            const uint8_t *bytes = nullptr;
            size_t size = 0;
            segments_.next(&bytes, &size);
            const bool stop = serve(fd, bytes, size);
            close(fd);
            if (stop)
                return;
        }
    }

    // True when the harness asked the device to stop.
    bool serve(int fd, const uint8_t *bytes, size_t size)
    {
        bool sending = true;
        uint8_t scratch[4096];
        for (;;) {
            if (sending && size == 0) {
                shutdown(fd, SHUT_WR);
                sending = false;
            }
            pollfd p[2] = {{wake_[0], POLLIN, 0},
                           {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                abort();
            }
            if (woken(p[0]))
                return true;
            if (sending && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    bytes += n;
                    size -= static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    size = 0; // the host has gone: the rest is lost with it
                }
            }
            if ((p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return false;
            }
        }
    }

    Segments segments_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

VELKOR_ScanParam page_params(unsigned argument)
{
    static const int kColours[4] = {BlackWhite, Gray, TrueColor, 0};
    VELKOR_ScanParam p;
    memset(&p, 0, sizeof p);
    p.ScanSource = (argument & 1) != 0 ? ScanSource_ADF : ScanSource_Flatbed;
    p.ScanColor = kColours[(argument >> 1) & 3];
    p.xResolution = 300;
    p.yResolution = 300;
    p.widthPixel = 64;
    p.heightPixel = 48;
    return p;
}

bool one_of(int value, std::initializer_list<int> allowed)
{
    for (int a : allowed)
        if (value == a)
            return true;
    return false;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_device_exchange: %s\n", what);
        abort();
    }
}

void scan_to_file(unsigned argument)
{
    bool canceled = (argument & 8) != 0;
    const SCAN_RESULT r = Drv_scan2File(gPagePath.c_str(), &canceled);
    check(one_of(r.scan_status, {SCAN_STATUS_GOOD, SCAN_STATUS_CANCELLED, SCAN_STATUS_IO_ERROR}),
          "Drv_scan2File: a status outside its set");
    check(r.scan_status == SCAN_STATUS_GOOD || r.adf_status == STATUS_ADF_PAPER_EMPTY,
          "Drv_scan2File: a feeder state with a failed page");
}

void scan_bands(unsigned argument)
{
    // The smallest buffer the caller may give, in a block of its own.
    std::vector<char> band(DRV_SCAN_BAND_CAPACITY);
    const unsigned calls = argument == 0 ? UINT32_MAX : argument;
    for (unsigned i = 0; i < calls; ++i) {
        size_t got = 12345;
        const SCAN_RESULT r = Drv_scanBand(band.data(), &got);
        check(one_of(r.scan_status, {SCAN_STATUS_GOOD, SCAN_STATUS_EOF, SCAN_STATUS_IO_ERROR}),
              "Drv_scanBand: a status outside its set");
        check((r.scan_status == SCAN_STATUS_GOOD) == (got > 0) && got <= band.size(),
              "Drv_scanBand: a band size that does not fit its status or the buffer");
        if (r.scan_status != SCAN_STATUS_GOOD)
            return;
    }
}

void read_data(unsigned argument)
{
    const int size = kReadSizes[argument];
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1);
    const size_t n = scanner_get_scan_data_time(buffer.data(), size, 4);
    check(n == 0 || (size > 0 && n == static_cast<size_t>(size)),
          "scanner_get_scan_data_time: a count other than all or nothing");
}

void run(uint8_t code, const VELKOR_Scanner &device, ScanStatus *status)
{
    const unsigned argument = code >> 4;
    switch ((code & 15) % kOpCount) {
    case kOpen:
        check(one_of(Drv_open(device),
                     {SCAN_STATUS_GOOD, SCAN_STATUS_ACCESS_DENIED, SCAN_STATUS_DEVICE_BUSY,
                      SCAN_STATUS_COVER_OPEN, SCAN_STATUS_JAMMED}),
              "Drv_open: a status outside its set");
        break;
    case kAdfStatus:
        Drv_get_adf_status();
        break;
    case kStart:
        check(one_of(Drv_start(page_params(argument)),
                     {SCAN_STATUS_GOOD, SCAN_STATUS_DEVICE_BUSY, SCAN_STATUS_CANCELLED,
                      SCAN_STATUS_COVER_OPEN, SCAN_STATUS_JAMMED}),
              "Drv_start: a status outside its set");
        break;
    case kScanToFile:
        scan_to_file(argument);
        break;
    case kScanBands:
        scan_bands(argument);
        break;
    case kCancel:
        check(one_of(Drv_cancel(), {SCAN_STATUS_GOOD, SCAN_STATUS_DEVICE_BUSY,
                                    SCAN_STATUS_COVER_OPEN, SCAN_STATUS_JAMMED}),
              "Drv_cancel: a status outside its set");
        break;
    case kClose:
        check(one_of(Drv_close(), {SCAN_STATUS_GOOD, SCAN_STATUS_DEVICE_BUSY, SCAN_STATUS_CANCELLED,
                                   SCAN_STATUS_COVER_OPEN, SCAN_STATUS_JAMMED}),
              "Drv_close: a status outside its set");
        break;
    case kLock:
        scanner_lock();
        break;
    case kUnlock:
        scanner_unlock();
        break;
    case kPollStatus:
        scanner_get_scan_status_time(status, 4);
        break;
    case kReadData:
        read_data(argument);
        break;
    case kAbort:
        scanner_abort();
        break;
    case kDropChannel:
        scanner_close();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tamrik-fuzz-exchange.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        perror("fuzz_device_exchange: mkdtemp");
        abort();
    }
    gFolder = folder;
    gPagePath = folder + "/page.jpg";
    atexit(remove_folder);
    tamrik::SetDriverTiming(&kFuzzTiming);
    // The trace goes nowhere, but every line is formatted: a value the
    // device sent that a message cannot print shows up here too. With
    // TAMRIK_FUZZ_TRACE set it goes to the standard error, for looking at
    // one input.
    g_info_file = getenv("TAMRIK_FUZZ_TRACE") != nullptr ? stderr : fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t count = data[0] % kMostOps + 1;
    if (size < 1 + count)
        return 0;
    const uint8_t *ops = data + 1;

    LoopbackDevice device(data + 1 + count, size - 1 - count);
    VELKOR_Scanner record;
    memset(&record, 0, sizeof record);
    record.type_io = IOTYPE_NET;
    strcpy(record.ipaddress, "127.0.0.1");
    record.port = device.port();
    strcpy(record.brandName, "Tamrik");
    strcpy(record.modelName, "TM-4010f");
    record.isSupportADF = true;

    ScanStatus status;
    memset(&status, 0, sizeof status);
    for (size_t i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run(ops[i], record, &status);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (took > kSlowOperationSeconds) {
            fprintf(stderr, "fuzz_device_exchange: operation %zu (0x%02x) took %.1f s\n", i, ops[i],
                    took);
            abort();
        }
    }
    // The host hangs up whatever the operations left open.
    scanner_close();
    check(NetSocketSlot() == -1, "the network channel stayed open");
    return 0;
}
