/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A client of the emulated USB scanner in another process: opens it through
// the backend's USB path, scans one small page and unlocks. Run it under the
// umockdev preload with the simulator's UMOCKDEV_DIR.
//   tamrik-sim-usb-probe VID PID SERIAL
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "protocol/scanner.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s VID PID SERIAL\n", argv[0]);
        return 2;
    }
    VELKOR_Scanner r;
    memset(&r, 0, sizeof r);
    r.vendor_id = static_cast<int>(strtol(argv[1], nullptr, 16));
    r.product_id = static_cast<int>(strtol(argv[2], nullptr, 16));
    snprintf(r.serial, sizeof r.serial, "%s", argv[3]);
    r.interface = 1;
    r.endpoint_bulkin = 0x81;
    r.endpoint_bulkout = 0x02;
    r.type_io = IOTYPE_USB;
    if (!scanner_open(r)) {
        printf("open failed\n");
        return 1;
    }
    const int lock = scanner_lock();
    VELKOR_ScanParam p;
    memset(&p, 0, sizeof p);
    p.ScanColor = Gray;
    p.xResolution = p.yResolution = 100;
    p.widthPixel = 64;
    p.heightPixel = 48;
    const int accepted = scanner_set_parameters(ParameterConvert(p));
    size_t bytes = 0;
    ScanStatus st;
    memset(&st, 0, sizeof st);
    while (scanner_get_scan_status_time(&st, 5) && st.status == ScanStatus_Scanning) {
        std::vector<char> block(static_cast<size_t>(st.data_size > 0 ? st.data_size : 0));
        if (st.data_size <= 0 || scanner_get_scan_data_time(block.data(), st.data_size, 5) == 0)
            break;
        bytes += block.size();
    }
    const int unlock = scanner_unlock();
    scanner_close();
    printf("lock=%d scaninfo=%d end=%d bytes=%zu unlock=%d\n", lock, accepted,
           st.status == ScanStatus_End ? 1 : 0, bytes, unlock);
    return lock == 0 && accepted == 0 && st.status == ScanStatus_End && bytes > 0 && unlock == 0
               ? 0
               : 1;
}
