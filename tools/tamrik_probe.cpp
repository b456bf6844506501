// tamrik-probe: lists the scanners the backend finds, over USB and by SNMP
// broadcast on every local IPv4 network, and with --lock asks each one for
// its feeder state between a lock and an unlock. A field tool for "why does
// my front end not see the printer?".
//
// Network discovery broadcasts on every local network: run it where that is
// wanted (on a test bed, inside a network namespace of its own).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "backend/device.h"
#include "backend/net.h"
#include "backend/usb.h"
#include "protocol/scanner.h"

namespace
{

std::vector<VELKOR_Scanner> take(int count, VELKOR_Scanner *list)
{
    std::vector<VELKOR_Scanner> out;
    if (list != nullptr && count > 0)
        out.assign(list, list + count);
    free(list);
    return out;
}

const char *feeder_text(STATUS_ADF state)
{
    switch (state) {
    case STATUS_ADF_PAPER_EMPTY:
        return "empty";
    case STATUS_ADF_PAPER_EXIST:
        return "paper loaded";
    case STATUS_ADF_COVER_OPEN:
        return "cover open";
    case STATUS_ADF_JAM:
        return "jammed";
    }
    return "unknown";
}

void probe(const VELKOR_Scanner &s)
{
    if (!scanner_open(s)) {
        printf("    cannot open the scan channel\n");
        return;
    }
    const DEVSTATUS lock = scanner_lock();
    if (lock != STATUS_OK) {
        printf("    lock refused: device status %d\n", static_cast<int>(lock));
        scanner_close();
        return;
    }
    printf("    locked; feeder: %s\n", feeder_text(scanner_get_adf_status()));
    printf("    unlock: %s\n", scanner_unlock() == STATUS_OK ? "ok" : "failed");
    scanner_close();
}

} // namespace

int main(int argc, char **argv)
{
    bool lock = false, usb = true, net = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--lock") == 0) {
            lock = true;
        } else if (strcmp(argv[i], "--no-usb") == 0) {
            usb = false;
        } else if (strcmp(argv[i], "--no-net") == 0) {
            net = false;
        } else {
            fprintf(stderr, "usage: tamrik-probe [--lock] [--no-usb] [--no-net]\n");
            return 2;
        }
    }

    std::vector<VELKOR_Scanner> found;
    if (usb) {
        VELKOR_Scanner *list = nullptr;
        const int n = USB_FindScanner(&list);
        for (const auto &s : take(n, list))
            found.push_back(s);
    }
    if (net) {
        VELKOR_Scanner *list = nullptr;
        const int n = Net_FindScanner(&list);
        for (const auto &s : take(n, list))
            found.push_back(s);
    }

    printf("%zu scanner%s found\n", found.size(), found.size() == 1 ? "" : "s");
    for (const auto &s : found) {
        printf("  tamrik:%s  %s %s, serial %s%s\n", s.deviceURI, s.brandName, s.modelName, s.serial,
               s.isSupportADF ? ", feeder" : "");
        if (lock)
            probe(s);
    }
    return found.empty() ? 1 : 0;
}
