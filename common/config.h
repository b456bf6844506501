/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The backend configuration file, tamrik.conf, found the SANE way: in each
 * folder of SANE_CONFIG_DIR (separated by ':') in turn, then in the system's
 * sane.d folder. The first readable file is the one used; one that is not a
 * regular file (a FIFO, a device, a folder) or that holds more than
 * kMostConfigBytes is reported in the debug log and passed over.
 *
 * Its lines are "key value"; blank lines and lines whose first character
 * other than a blank is '#' are skipped. The keys:
 *
 *   community NAME         the SNMP community (1 to SNMP_COMMUNITY_MAX
 *                          characters; the first valid line counts)
 *   device socket://ADDR   a network scanner to ask by unicast SNMP at each
 *                          device listing; ADDR is the dotted IPv4 address of
 *                          one host (not 0.0.0.0, 255.255.255.255, a
 *                          multicast or a reserved address)
 *   cache on|off           whether device listings remember the printers
 *                          they find in the user's cache file and ask those
 *                          first (on; see common/printer_cache.h)
 *
 * The file is a user's input: a line that is not one of these (an unknown
 * key, a value that is not accepted, a repeat) is reported in the debug log
 * with the file's path and the line number, and skipped; it never changes
 * how the other lines are read. */
#ifndef TAMRIK_COMMON_CONFIG_H
#define TAMRIK_COMMON_CONFIG_H

#include <stddef.h>

#include <string>
#include <vector>

#define TAMRIK_CONFIG_FILE "tamrik.conf"
// Far more than any list of printers written by hand.
constexpr size_t kMostConfigBytes = 65536;

struct TamrikSettings {
    std::string community; // empty: the codec's default
    // The addresses of the device lines, dotted decimal, in the order of the
    // file, each once.
    std::vector<std::string> devices;
    // Listings remember the printers they find (the cache line; on unless
    // it says off).
    bool cache = true;
};

/* The path of the file in use, or empty when there is none. */
std::string TamrikConfigPath();
/* The settings of the file in use; with no file, none are set. */
TamrikSettings TamrikReadSettings();
/* The settings in text, the content of a tamrik.conf; source names it in the
 * reports of the debug log. Does no I/O but the log. */
TamrikSettings TamrikParseSettings(const std::string &text, const std::string &source);

#endif
