/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The reading of the printer cache file on any text: what is read is at most
// the most printers, each address once, each of the file's form; written out
// again it reads back whole as the same printers. One bad line never costs
// the others: a line the reader refuses, put among the printers read, leaves
// them as they were. And the writer keeps the reader's rules: the fields of
// the text's first line, taken as a printer a device described, are written
// only when the file can hold them, and then read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "common/printer_cache.h"

namespace
{

std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
        if (tab == std::string::npos)
            return fields;
        at = tab + 1;
    }
}

void check_read(const std::vector<RememberedPrinter> &printers)
{
    if (printers.size() > kMostRememberedPrinters)
        abort();
    std::set<std::string> addresses;
    for (const RememberedPrinter &p : printers)
        if (!addresses.insert(p.address).second || !TamrikPrinterFitsCache(p, nullptr))
            abort();
    std::vector<RememberedPrinter> again;
    std::string why;
    if (!TamrikParsePrinterCache(TamrikFormatPrinterCache(printers), &again, &why) ||
        !(again == printers))
        abort();
}

// A refused line in the middle of what was read changes nothing else.
void check_bad_line_costs_nothing(const std::vector<RememberedPrinter> &printers)
{
    const std::string text = TamrikFormatPrinterCache(printers);
    size_t middle = text.size();
    for (size_t i = 0, seen = 0; i < text.size(); ++i)
        if (text[i] == '\n' && ++seen == 2 + printers.size() / 2) {
            middle = i + 1;
            break;
        }
    const std::string bad = "10.77.1.1\t1.3\tS\x1b\t1\n";
    std::vector<RememberedPrinter> again;
    std::string why;
    if (TamrikParsePrinterCache(text.substr(0, middle) + bad + text.substr(middle), &again, &why) ||
        !(again == printers) || why.empty())
        abort();
}

// The first line's fields as a device's: written only when they fit.
void check_writer(const std::string &text)
{
    const std::vector<std::string> f = fields_of(text.substr(0, text.find('\n')));
    if (f.size() < 3)
        return;
    const RememberedPrinter p =
        TamrikRememberedPrinter(f[0], f[1], f[2], static_cast<long long>(text.size()));
    std::vector<RememberedPrinter> again;
    std::string why;
    if (!TamrikParsePrinterCache(TamrikFormatPrinterCache({p}), &again, &why))
        abort();
    if (TamrikPrinterFitsCache(p, nullptr) ? !(again == std::vector<RememberedPrinter>{p})
                                           : !again.empty())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<RememberedPrinter> printers;
    std::string why;
    if (!TamrikParsePrinterCache(text, &printers, &why) && why.empty())
        abort();
    check_read(printers);
    check_bad_line_costs_nothing(printers);
    check_writer(text);
    return 0;
}
