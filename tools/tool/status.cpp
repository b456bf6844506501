/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// status URI: lock the scanner, ask for its feeder state, unlock it.
#include <stdio.h>
#include <stdlib.h>

#include "protocol/scanner.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// How long status waits for the scan channel's connection.
const int kConnectSeconds = 3;

bool parse_port(const std::string &text, int *port)
{
    char *end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "80x". A number too large for long comes back as
    // LONG_MAX or LONG_MIN, so the range check refuses it as well.
    if (text.empty() || *end != '\0' || n < 1 || n > 65535)
        return false;
    *port = static_cast<int>(n);
    return true;
}

// The exchange on an open channel; true when the lock and the unlock went
// through.
bool lock_and_ask(bool has_feeder)
{
    const DEVSTATUS lock = scanner_lock();
    printf("lock: %s (device status %d)\n", DeviceStatusText(lock), static_cast<int>(lock));
    if (lock != STATUS_OK)
        return false;
    // From here on the scanner is locked, so nothing may return before the unlock below. The
    // feeder state is only printed and does not affect the result.
    const STATUS_ADF feeder = scanner_get_adf_status();
    printf("feeder: %s%s\n", FeederText(feeder),
           has_feeder ? "" : " (the catalogue lists no feeder for this model)");
    const DEVSTATUS unlock = scanner_unlock();
    printf("unlock: %s (device status %d)\n", DeviceStatusText(unlock), static_cast<int>(unlock));
    return unlock == STATUS_OK;
}

} // namespace

int Status(const Args &args)
{
    const auto line = ParseCommandLine("status", args, {}, {"--port"});
    if (!line)
        return kUsage;
    int port = kScanPort;
    if (line->words.size() != 1 ||
        (line->value("--port") && !parse_port(*line->value("--port"), &port))) {
        fprintf(stderr, "usage: tamrik-tool status [--port N] URI\n");
        return kUsage;
    }
    std::string error;
    const auto uri = ParseDeviceUri(line->words[0], &error);
    if (!uri) {
        fprintf(stderr, "tamrik-tool status: %s\n", error.c_str());
        return kUsage;
    }
    const auto record = FindDevice(*uri, port, &error);
    if (!record) {
        fprintf(stderr, "tamrik-tool status: %s\n", error.c_str());
        return kFailed;
    }
    printf("tamrik:%s\n", record->deviceURI);
    // A host that does not answer and one that refuses are told apart
    // before the channel is opened.
    if (uri->kind == DeviceUri::Socket &&
        ConnectCheck(uri->address, port, kConnectSeconds, &error) != Connect::Open) {
        fprintf(stderr, "tamrik-tool status: %s\n", error.c_str());
        return kFailed;
    }
    if (!scanner_open(*record)) {
        fprintf(stderr, "tamrik-tool status: cannot open the scan channel of %s\n",
                record->deviceURI);
        return kFailed;
    }
    const bool ok = lock_and_ask(uri->kind == DeviceUri::Socket || record->isSupportADF);
    scanner_close();
    return ok ? kOk : kFailed;
}

} // namespace tool
