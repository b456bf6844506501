/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// watch: the backend's hot-plug watcher, with its reports turned into one
// line per arrival or departure of a catalogued scanner.
//
// The watcher reports only through the debug log: for every device of the
// three vendors a "Device: vvvv:pppp" line, and for a catalogued model its
// serial ("Device serial: ...") and the name a listing gives it ("Device
// name: ..."), then the line "Device attached, N!" or "Device detached, N!".
// Its log is sent to a stream of this file, which reads those lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transport/usb_discovery.h"
#include "common/debugtool.h"
#include "common/scanner_description.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

class EventReader
{
  public:
    explicit EventReader(bool verbose) : verbose_(verbose) {}

    // Bytes of the log, in whatever pieces the log writes them.
    void write(const char *data, size_t size)
    {
        pending_.append(data, size);
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            line(message_of(pending_.substr(0, nl)));
            pending_.erase(0, nl + 1);
        }
    }

  private:
    // The message of a log line, after its "INFO: File[ ... ] : " prefix.
    static std::string message_of(const std::string &line)
    {
        const size_t mark = line.find(" ] : ");
        return mark == std::string::npos ? line : line.substr(mark + 5);
    }

    void line(const std::string &message)
    {
        if (verbose_)
            fprintf(stderr, "%s\n", message.c_str());
        unsigned vendor = 0, product = 0;
        if (sscanf(message.c_str(), "Device: %4x:%4x", &vendor, &product) == 2) {
            vendor_ = static_cast<int>(vendor);
            product_ = static_cast<int>(product);
            serial_.clear();
            name_.clear();
        } else if (starts_with(message, kSerial)) {
            serial_ = message.substr(strlen(kSerial));
        } else if (starts_with(message, kName)) {
            name_ = message.substr(strlen(kName));
        } else if (starts_with(message, "Device attached,")) {
            report("arrived");
        } else if (starts_with(message, "Device detached,")) {
            report("left");
        } else if (is_failure(message)) {
            fprintf(stderr, "tamrik-tool watch: %s\n", message.c_str());
        }
    }

    static bool starts_with(const std::string &message, const char *start)
    {
        return message.compare(0, strlen(start), start) == 0;
    }

    static bool is_failure(const std::string &message)
    {
        for (const char *start : {"failed to initialise libusb", "Hotplug capabilities",
                                  "Error registering callback", "libusb_handle_events() failed"})
            if (message.compare(0, strlen(start), start) == 0)
                return true;
        return false;
    }

    void report(const char *what)
    {
        const int row = MatchUSBProduct(vendor_, product_);
        const Scanner_Description d = GetScannerDescription(row);
        printf("%-8s usb %04X:%04X %s, serial %s, tamrik:%s\n", what, vendor_, product_,
               row >= 0 && d.modelName != nullptr ? d.modelName : "",
               serial_.empty() ? "(none)" : serial_.c_str(), name_.c_str());
        fflush(stdout);
    }

    static constexpr const char *kSerial = "Device serial: ";
    static constexpr const char *kName = "Device name: ";

    bool verbose_;
    std::string pending_;
    int vendor_ = 0;
    int product_ = 0;
    std::string serial_;
    std::string name_;
};

ssize_t write_log(void *cookie, const char *data, size_t size)
{
    static_cast<EventReader *>(cookie)->write(data, size);
    return static_cast<ssize_t>(size);
}

} // namespace

int Watch(const Args &args)
{
    const auto line = ParseCommandLine("watch", args, {}, {});
    if (!line || !line->words.empty()) {
        if (line)
            fprintf(stderr, "usage: tamrik-tool watch\n");
        return kUsage;
    }
    // With -v the log already goes to stderr; the reader then echoes it.
    EventReader reader(g_info_file != nullptr);
    cookie_io_functions_t io = {};
    io.write = write_log;
    FILE *log = fopencookie(&reader, "w", io);
    if (log == nullptr) {
        perror("tamrik-tool watch");
        return kFailed;
    }
    setvbuf(log, nullptr, _IOLBF, 0);
    px_dbg_start(log, log, log);
    printf("watching for USB scanners (interrupt to stop)\n");
    // Returns only when the watcher cannot run.
    HotplugRegist();
    g_info_file = g_warn_file = g_err_file = nullptr;
    fclose(log);
    return kFailed;
}

} // namespace tool
