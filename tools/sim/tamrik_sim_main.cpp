/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-sim: a simulated Velkor/Tamrik printer's scanner unit. It answers the
// scanner command protocol on a TCP port and network discovery on an SNMP
// port, until it is interrupted. See the README for its flags and faults.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/tcp_server.h"
#ifdef TAMRIK_SIM_WITH_USB
#include <memory>
#include <stdexcept>

#include "tools/sim/usb_transport.h"
#endif

namespace
{

// Turns the command line into settings for one simulated device and runs it until a signal ends
// it. The options fill a device configuration, an SNMP identity and the SNMP behaviour; one
// DeviceModel is then built from the configuration, and the TCP server and the optional USB device
// both work on that same model. The main thread starts these parts, prints where they can be
// reached and then waits, while signal handlers do no more than set flags for it. On the way out
// the transports stop before the model's received bytes are saved.
volatile sig_atomic_t gStop = 0;
// Volatile makes the waiting loop read the flag afresh each time round, and sig_atomic_t lets a
// handler store it in one piece. The loop sets this one back to 0, whereas gStop stays set once
// raised.
volatile sig_atomic_t gClearFeeder = 0;

void on_signal(int)
{
    // Stopping threads and writing files are not allowed inside a signal handler, so the handler
    // leaves that work to main.
    gStop = 1;
}

void on_clear_feeder(int)
{
    gClearFeeder = 1;
}

void usage(FILE *out)
{
    // The literals, with those under the #ifdef, join into a single argument of fputs. That is why
    // the comma stands alone after the #endif: it has to follow the last literal in either build.
    fputs("usage: tamrik-sim [options]\n"
          "  --bind ADDR            address to listen on (default 0.0.0.0)\n"
          "  --port N               scan channel TCP port (default 53010)\n"
          "  --snmp-port N          SNMP UDP port (default 161; 0 picks a free one)\n"
          "  --no-snmp              no SNMP agent\n"
          "  --community TEXT       SNMP community (default rdcomm)\n"
          "  --sys-name TEXT        sysName.0\n"
          "  --sys-object-id OID    sysObjectID.0\n"
          "  --sys-object-id-text   send sysObjectID.0 as an OCTET STRING, as it stands\n"
          "  --device-id TEXT       IEEE 1284 device ID\n"
          "  --serial TEXT          prtGeneralSerialNumber.1 (\"\" leaves it out)\n"
          "  --snmp-delay MS        answer each SNMP request MS ms late\n"
          "  --snmp-junk N          send N datagrams of junk for each one received\n"
          "  --sheets N             sheets in the feeder (default 0)\n"
          "  --mark-sheets          draw each feeder sheet's number on its chart\n"
          "  --blank-sheets LIST    these feeder sheets (from 1, e.g. 2 or 2,3) are blank\n"
          "                         paper with a little dust\n"
          "  --busy K               answer the first K locks with busy\n"
          "  --warmup K             then answer K locks with warming up\n"
          "  --jam-at N             the feeder jams at sheet N\n"
          "  --cover-open-at N      the feeder cover opens at sheet N\n"
          "  --block-size N         bytes per data block (default 32768)\n"
          "  --quality N            JPEG quality (default 85)\n"
          "  --page FILE            send FILE as the image data of every page\n"
          "  --max-chart N          draw the chart at most N pixels wide and high\n"
          "  --fault FAULT          KIND[@PAGE[.BLOCK]][=ARG], repeatable; kinds: silence,\n"
          "                         drop, wrong-first-byte, huge-block, oversize-block,\n"
          "                         bad-page-end, chatter, short-page, cut-jpeg,\n"
          "                         no-unlock-answer; BLOCK: a number, mid or last\n"
          "  --record FILE          write every byte received to FILE at exit\n"
          "  --chatter-pace MS      a chatter fault's blocks MS ms apart (default 0)\n"
          "  --pace MS              a page's data blocks MS ms apart (default 0)\n"
          "  --events FILE          append a line to FILE for each thing the device does\n"
          "                         (lock, unlock, open, close, page-start, page-end, ...)\n"
#ifdef TAMRIK_SIM_WITH_USB
          "  --usb                  also appear as an emulated USB device (prints the\n"
          "                         UMOCKDEV_DIR that clients run with, under the\n"
          "                         libumockdev-preload.so.0 preload)\n"
          "  --no-tcp               no scan channel on TCP\n"
          "  --usb-piece N          send in USB transfers of at most N bytes\n"
          "  --usb-denied           a device this user may not open\n"
#endif
          ,
          out);
}

bool to_int(const char *s, long *out)
{
    // Base 0 lets strtol read the C prefixes: "0x10" gives 16 and "010" gives 8.
    char *end = nullptr;
    *out = strtol(s, &end, 0);
    // For "12x" the end pointer stops at the x, so the text is refused. An empty string would pass
    // the end test, as nothing is left over, and so needs the check on s[0]. Negative numbers pass
    // here; callers that don't want them must test the sign, and *out is written even when the
    // result is false.
    return s[0] != '\0' && *end == '\0';
}

// A list of sheet numbers, "2" or "2,3": false when an entry is no number
// from 1 on.
bool to_sheets(const char *s, std::vector<int> *out)
{
    const std::string text = s;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // With "2,3" the first round finds the comma at 1 and takes "2", then moves to position 2.
        // The second finds no comma, and npos as the length takes the rest, "3". A trailing comma,
        // as in "2,", leaves an empty last entry, which to_int refuses.
        const std::string entry = text.substr(at, comma == std::string::npos ? comma : comma - at);
        long n = 0;
        // The upper bound also keeps the value well inside an int for the cast below.
        if (!to_int(entry.c_str(), &n) || n < 1 || n > 1000000)
            return false;
        // Entries are appended as they are read, so a list that fails halfway leaves its earlier
        // numbers in *out. A repeated --blank-sheets adds to the sheets already given.
        out->push_back(static_cast<int>(n));
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

// The events file: one line per event, "SECONDS.MILLIS EVENT", written at
// once, so that a reader sees each line whole as soon as it happened.
class EventLog
{
  public:
    bool open(const char *path)
    {
        // Append mode keeps the lines of earlier runs in the file. The times still count from the
        // start of each run, so they begin near zero again.
        file_ = fopen(path, "a");
        return file_ != nullptr;
    }
    void write(const std::string &line)
    {
        // The file is opened while the options are read, before the server threads are started, so
        // this test needs no lock.
        if (file_ == nullptr)
            return;
        // The time is taken under the lock as well, so lines from different threads reach the file
        // whole and their times never run backwards.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
        // The remainder is padded to three digits: 1005 ms is written as "1.005", where an
        // unpadded number would read "1.5".
        fprintf(file_, "%lld.%03lld %s\n", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000), line.c_str());
        fflush(file_);
    }

  private:
    FILE *file_ = nullptr;
    std::mutex mutex_;
    // Taken when the object is made, near the top of main, and not when the file is opened. The
    // steady clock is not moved by changes to the system time.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace

// Returns 2 for a command line it can't use, 1 when a part fails to start or the record file can't
// be opened, and 0 otherwise.
int main(int argc, char **argv)
{
    tamrik_sim::DeviceConfig config;
    tamrik_sim::SnmpIdentity identity;
    tamrik_sim::SnmpBehaviour behaviour;
    // Shared by the TCP and SNMP listeners; there is no separate address for each.
    std::string bind_address = "0.0.0.0";
    long port = 53010, snmp_port = 161;
    bool snmp = true;
    std::string record_path;
    EventLog events;
    bool tcp = true;
#ifdef TAMRIK_SIM_WITH_USB
    bool usb = false;
    bool usb_denied = false;
    long usb_piece = 0;
    // Tells an empty --serial, which asks for no serial, from the option not being given, when the
    // USB identity keeps its own default.
    bool serial_given = false;
    // The emulated USB device needs the umockdev preload before any thread.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--usb") == 0)
            usbemu::ensure_umockdev_preload(argv);
#endif

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        }
        // Options that take no value are handled first and go on to the next argument. A new one
        // has to be added above the check for a following value, or it would swallow the next
        // option.
        if (opt == "--no-snmp") {
            snmp = false;
            continue;
        }
        if (opt == "--mark-sheets") {
            config.mark_sheets = true;
            continue;
        }
        if (opt == "--sys-object-id-text") {
            identity.sys_object_id_as_text = true;
            continue;
        }
#ifdef TAMRIK_SIM_WITH_USB
        if (opt == "--usb") {
            usb = true;
            continue;
        }
        if (opt == "--no-tcp") {
            tcp = false;
            continue;
        }
        if (opt == "--usb-denied") {
            usb_denied = true;
            continue;
        }
#endif
        if (i + 1 >= argc) {
            fprintf(stderr, "tamrik-sim: %s needs a value\n", opt.c_str());
            return 2;
        }
        // The next argument is taken as the value whatever it looks like, even when it starts with
        // dashes.
        const char *val = argv[++i];
        long n = 0;
        // Worked out for every value, text ones too, but only need_number acts on the result.
        // Negative numbers count as not numeric.
        const bool numeric = to_int(val, &n) && n >= 0;
        auto need_number = [&]() {
            if (!numeric) {
                fprintf(stderr, "tamrik-sim: %s wants a number, not '%s'\n", opt.c_str(), val);
                // The lambda is called in the middle of assignments and can't return from main, so
                // it ends the process with the same status as the other usage errors.
                exit(2);
            }
            return n;
        };
        if (opt == "--bind")
            bind_address = val;
        else if (opt == "--port")
            port = need_number();
        else if (opt == "--snmp-port")
            snmp_port = need_number();
        else if (opt == "--community")
            identity.community = val;
        else if (opt == "--sys-name")
            identity.sys_name = val;
        else if (opt == "--sys-object-id")
            identity.sys_object_id = val;
        else if (opt == "--device-id")
            identity.device_id = val;
        else if (opt == "--serial") {
            identity.serial = val;
#ifdef TAMRIK_SIM_WITH_USB
            serial_given = true;
#endif
        }
#ifdef TAMRIK_SIM_WITH_USB
        else if (opt == "--usb-piece")
            usb_piece = need_number();
#endif
        else if (opt == "--snmp-delay")
            behaviour.delay_ms = static_cast<unsigned>(need_number());
        else if (opt == "--snmp-junk")
            behaviour.junk_per_request = static_cast<unsigned>(need_number());
        else if (opt == "--sheets")
            config.sheets = static_cast<int>(need_number());
        else if (opt == "--max-chart")
            config.max_chart = static_cast<int>(need_number());
        else if (opt == "--blank-sheets") {
            if (!to_sheets(val, &config.blank_sheets)) {
                fprintf(stderr, "tamrik-sim: %s wants sheet numbers like 2 or 2,3, not '%s'\n",
                        opt.c_str(), val);
                return 2;
            }
        } else if (opt == "--busy")
            config.busy_locks = static_cast<int>(need_number());
        else if (opt == "--warmup")
            config.warmup_locks = static_cast<int>(need_number());
        else if (opt == "--jam-at")
            config.jam_at_sheet = static_cast<int>(need_number());
        else if (opt == "--cover-open-at")
            config.cover_open_at_sheet = static_cast<int>(need_number());
        else if (opt == "--block-size")
            config.block_size = static_cast<size_t>(need_number());
        else if (opt == "--quality")
            config.jpeg_quality = static_cast<int>(need_number());
        else if (opt == "--chatter-pace")
            config.chatter_pace_ms = static_cast<unsigned>(need_number());
        else if (opt == "--pace")
            config.pace_ms = static_cast<unsigned>(need_number());
        else if (opt == "--record")
            record_path = val;
        else if (opt == "--events") {
            // Opened during parsing, so a bad path stops the program before any port is opened.
            if (!events.open(val)) {
                perror(val);
                return 2;
            }
            // The callback holds a reference to the local log. The log is declared before the
            // model and the servers, so it is destroyed after them.
            config.events = [&events](const std::string &line) { events.write(line); };
        } else if (opt == "--page") {
            std::ifstream in(val, std::ios::binary);
            config.page.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
            // A file that can't be opened reads as empty, so this one check covers both cases.
            if (config.page.empty()) {
                fprintf(stderr, "tamrik-sim: nothing to send in %s\n", val);
                return 2;
            }
        } else if (opt == "--fault") {
            std::string error;
            auto f = tamrik_sim::ParseFault(val, &error);
            if (!f) {
                fprintf(stderr, "tamrik-sim: %s\n", error.c_str());
                return 2;
            }
            config.faults.push_back(*f);
        } else {
            fprintf(stderr, "tamrik-sim: unknown option %s\n", opt.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Built after the whole command line is read, so the order of the options doesn't matter. The
    // TCP server keeps a reference to the model, which must therefore outlive it.
    tamrik_sim::DeviceModel model(config);
#ifdef TAMRIK_SIM_WITH_USB
    // The order of these two matters on an early return: locals are destroyed in reverse, so the
    // USB device goes before the testbed it was made from.
    std::unique_ptr<usbemu::Testbed> bed;
    std::unique_ptr<tamrik_sim::UsbTransport> usb_device;
    if (usb) {
        try {
            bed = std::make_unique<usbemu::Testbed>();
        } catch (const std::exception &e) {
            fprintf(stderr, "tamrik-sim: %s\n", e.what());
            return 1;
        }
        tamrik_sim::UsbIdentity usb_identity;
        if (serial_given)
            usb_identity.serial = identity.serial;
        usb_identity.device_id = identity.device_id;
        usb_identity.readable = !usb_denied;
        usb_identity.piece = static_cast<size_t>(usb_piece);
        usb_device = std::make_unique<tamrik_sim::UsbTransport>(bed->get(), model, usb_identity);
        const VELKOR_Scanner r = usb_device->record();
        // Read after the testbed exists, because umockdev sets this variable when it creates one.
        const char *dir = getenv("UMOCKDEV_DIR");
        // A device without a serial is named by its port: bus 1, its port.
        const std::string name = r.serial[0] != '\0'
                                     ? std::string(r.serial)
                                     : "@1-" + std::to_string(unsigned(usb_identity.port));
        printf("tamrik-sim: USB device usb://%04X:%04X:%s in UMOCKDEV_DIR=%s\n", r.vendor_id,
               r.product_id, name.c_str(), dir != nullptr ? dir : "");
        // Output to a pipe is held back in a buffer, and a script waiting for this line would not
        // see it without the flush.
        fflush(stdout);
    }
#endif
    tamrik_sim::TcpServer server(model);
    tamrik_sim::SnmpResponder responder(identity, behaviour);
    std::string error;
    if (tcp && !server.start(bind_address, static_cast<int>(port), &error)) {
        fprintf(stderr, "tamrik-sim: scan port %ld: %s\n", port, error.c_str());
        return 1;
    }
    // If this fails after the TCP server has started, the server's destructor stops and joins its
    // thread on the way out.
    if (snmp && !responder.start(bind_address, static_cast<int>(snmp_port), &error)) {
        fprintf(stderr, "tamrik-sim: SNMP port %ld: %s\n", snmp_port, error.c_str());
        return 1;
    }

    struct sigaction sa;
    // Clears the flags and the signal mask too, which would otherwise hold stray values.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGUSR1: someone cleared the jam or shut the cover.
    sa.sa_handler = on_clear_feeder;
    sigaction(SIGUSR1, &sa, nullptr);

    if (tcp || snmp) {
        printf("tamrik-sim:");
        if (tcp)
            printf(" scan channel on %s:%d", bind_address.c_str(), server.port());
        // Without TCP the comma is dropped, giving "tamrik-sim: SNMP on udp ...". The port comes
        // from the responder, as the TCP one comes from the server, so a request for port 0 shows
        // the port really in use.
        if (snmp)
            printf("%s SNMP on udp %s:%d", tcp ? "," : "", bind_address.c_str(), responder.port());
        printf("\n");
    }
    fflush(stdout);

    while (gStop == 0) {
        pause();
        if (gClearFeeder != 0) {
            // Reset before the work, so that a SIGUSR1 arriving meanwhile sets the flag again
            // instead of being wiped out. Several signals before this point count as one.
            gClearFeeder = 0;
            model.clear_feeder_error();
            model.note("feeder-cleared");
        }
    }

    // Joins the server thread, so no more bytes from TCP reach the model by the time they are
    // saved below. It does nothing harmful when --no-tcp kept the server from starting.
    server.stop();
    responder.stop();
#ifdef TAMRIK_SIM_WITH_USB
    // The device is released before the testbed it was created from.
    usb_device.reset();
    bed.reset();
#endif
    if (!record_path.empty()) {
        // Opened only now, so a path that can't be written shows up at exit, with status 1.
        FILE *f = fopen(record_path.c_str(), "wb");
        if (f == nullptr) {
            perror(record_path.c_str());
            return 1;
        }
        const auto bytes = model.received();
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return 0;
}
