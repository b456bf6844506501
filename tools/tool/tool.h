/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-tool: looks at the scanners the way the backend sees them, through
// the library's exported functions and the few units built into the tool
// (tools/CMakeLists.txt names them). One function per command; each gets
// the words after the command name and returns the exit status.
#ifndef TAMRIK_TOOLS_TOOL_H
#define TAMRIK_TOOLS_TOOL_H

#include <optional>
#include <string>
#include <vector>

#include "velkor_types.h"

namespace tool
{

using Args = std::vector<std::string>;

// Exit statuses: 0 done, 1 the device or the system said no, 2 bad usage.
enum { kOk = 0, kFailed = 1, kUsage = 2 };

int Discover(const Args &args);
int DeviceId(const Args &args);
int Status(const Args &args);
int Watch(const Args &args);
int Doctor(const Args &args);

// The scan channel's port of a network scanner.
constexpr int kScanPort = 53010;

// Whether the host at address (dotted IPv4) accepts a TCP connection on
// port within seconds; nothing is sent, and the connection is closed at
// once. Unless it is Open, *why says what happened: "no answer from ADDRESS
// port N within S s", "ADDRESS refused port N", or the system's reason.
enum class Connect { Open, Silent, Refused, Failed };
Connect ConnectCheck(const std::string &address, int port, int seconds, std::string *why);

// The words of one command line: flags that stand alone, flags with a value,
// and the rest in order. Unknown flags are an error.
struct CommandLine {
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> words;

    bool has(const std::string &flag) const;
    std::optional<std::string> value(const std::string &flag) const;
};
std::optional<CommandLine> ParseCommandLine(const char *command, const Args &args,
                                            const std::vector<std::string> &flags,
                                            const std::vector<std::string> &valued);

// A device URI as discovery writes it, optionally behind "tamrik:".
struct DeviceUri {
    enum Kind { Usb, Socket } kind = Usb;
    int vendor = 0;
    int product = 0;
    std::string serial;
    std::string address; // socket: dotted IPv4
};
std::optional<DeviceUri> ParseDeviceUri(const std::string &text, std::string *error);

// The device record the backend would drive for this URI: for usb:// the one
// USB discovery finds, for socket:// one made from the address and port.
std::optional<VELKOR_Scanner> FindDevice(const DeviceUri &uri, int port, std::string *error);

// Takes over a discovery array (released here).
std::vector<VELKOR_Scanner> TakeRecords(int count, VELKOR_Scanner *list);

// What a user who may not open a USB device has to do.
extern const char kUsbAccessAdvice[];

// What the protocol's codes mean to a user.
const char *DeviceStatusText(int status);
const char *FeederText(int state);

} // namespace tool

#endif
