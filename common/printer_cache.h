/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The printers a user's listings have found, remembered in a small file of
 * the user's own between one program and the next, so that a listing can ask
 * them at once instead of waiting for the broadcast.
 *
 * The file is $XDG_CACHE_HOME/tamrik/printers (XDG_CACHE_HOME taken only when
 * it is an absolute path), else ~/.cache/tamrik/printers, the home folder
 * being $HOME or, without it, the user's entry in the password database.
 * Its lines, after an optional comment (lines beginning with '#'):
 *
 *   ADDRESS<TAB>OBJECT-ID<TAB>SERIAL<TAB>LAST-SEEN
 *
 * ADDRESS the dotted IPv4 address of one host, as inet_ntop writes it;
 * OBJECT-ID the printer's sysObjectID in dotted decimal (at most 127
 * characters); SERIAL its serial number (at most 31 printable ASCII
 * characters, possibly none); LAST-SEEN the seconds since 1970-01-01 UTC
 * when it last answered. Every line ends with a newline, each address comes
 * once, and there are at most kMostRememberedPrinters lines of printers.
 *
 * The file is read only when it is a regular file owned by the user, in a
 * folder owned by the user that nobody else may write, and reached without
 * following a symbolic link at either, and when it has at most
 * kMostPrinterCacheBytes; a file that is anything else is ignored as a
 * whole. Within a file that is read, a line that is not of the form above
 * (or that names an address a second time, or a printer beyond the most) is
 * left out, and the other lines are read all the same: one bad entry never
 * costs the others. The writer keeps the reader's rules: a printer whose
 * fields the file cannot hold is left out of it. It is written
 * whole into a new file of the same folder (mode 0600), flushed to the disk
 * and renamed over the old name, so that a reader sees either the old file
 * or the new one: whatever was at the name before (a corrupt file, another
 * user's file, a symbolic link) is replaced, never written through. */
#ifndef TAMRIK_COMMON_PRINTER_CACHE_H
#define TAMRIK_COMMON_PRINTER_CACHE_H

#include <stddef.h>

#include <string>
#include <vector>

// A remembered printer: one line of the file.
struct RememberedPrinter {
    std::string address;
    std::string objectId;
    std::string serial;
    long long lastSeen = 0;

    bool operator==(const RememberedPrinter &other) const
    {
        return address == other.address && objectId == other.objectId && serial == other.serial &&
               lastSeen == other.lastSeen;
    }
};

// The most printers a file holds (room for a large office), and the most
// bytes it may have: that many of the longest lines the form allows.
constexpr size_t kMostRememberedPrinters = 4096;
constexpr size_t kMostPrinterCacheBytes = 1 << 20;

/* A printer as the file keeps it: the serial cut to 31 characters, and
 * every character of it that the file cannot hold (anything but printable
 * ASCII) written as '?'. */
RememberedPrinter TamrikRememberedPrinter(const std::string &address, const std::string &objectId,
                                          const std::string &serial, long long lastSeen);

/* Whether the file can hold the printer as it is; false, with the reason in
 * *why, when one of its fields breaks the form above. */
bool TamrikPrinterFitsCache(const RememberedPrinter &printer, std::string *why);

/* The printers of a file's text, each line that is of the form above, in
 * the file's order. True when no line was left out; false, with the reason
 * in *why (naming the first such line, and how many there were), when some
 * were. A text of more than kMostPrinterCacheBytes gives no printers and
 * false. Does no I/O. */
bool TamrikParsePrinterCache(const std::string &text, std::vector<RememberedPrinter> *printers,
                             std::string *why);
/* The text of a file holding printers: each that fits the file, each
 * address once, at most kMostRememberedPrinters of them, in their order. */
std::string TamrikFormatPrinterCache(const std::vector<RememberedPrinter> &printers);

/* The path of the file, or empty when the user has no home folder to hold
 * it. */
std::string TamrikPrinterCachePath();

enum class PrinterCacheRead {
    Read,    // *printers holds the file's printers
    Partly,  // *printers holds the lines that could be read; *why says which were left out
    Missing, // there is no file (or no folder for it) yet
    Ignored, // there is something, but it is not to be trusted: *why says why
};
/* Reads the file at path under the rules above. */
PrinterCacheRead TamrikReadPrinterCache(const std::string &path,
                                        std::vector<RememberedPrinter> *printers, std::string *why);
/* Replaces the file at path by one holding printers, making its folder
 * (mode 0700) and the cache folder above it when they are missing; false,
 * with the reason in *why, when it could not be done safely. */
bool TamrikWritePrinterCache(const std::string &path,
                             const std::vector<RememberedPrinter> &printers, std::string *why);

#endif
