// The reading of the printer cache file on any text: a text that is read
// gives at most the most printers, each address once, and written out again
// it reads back as the same printers; a text that is not read gives none and
// a reason.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "common/printer_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<RememberedPrinter> printers;
    std::string why;
    if (!TamrikParsePrinterCache(text, &printers, &why)) {
        if (!printers.empty() || why.empty())
            abort();
        return 0;
    }
    if (printers.size() > kMostRememberedPrinters)
        abort();
    std::set<std::string> addresses;
    for (const RememberedPrinter &p : printers)
        if (!addresses.insert(p.address).second || p.serial.size() > 31)
            abort();
    std::vector<RememberedPrinter> again;
    if (!TamrikParsePrinterCache(TamrikFormatPrinterCache(printers), &again, &why) ||
        !(again == printers))
        abort();
    return 0;
}
