/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-tool COMMAND [ARGS]: the field tool for "why does my front end not
// see the printer?". See usage() for the commands and what each one sends.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/debugtool.h"
#include "driver/registry.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// The ports and times here are plain text, not built from constants such as kScanPort, so a change
// to those must be repeated by hand.
const char kHelp[] =
    "usage: tamrik-tool [-v] COMMAND [ARGS]\n"
    "       tamrik-tool --version\n"
    "\n"
    "Looks at the scanners of Velkor and Tamrik printers the way the tamrik SANE\n"
    "backend sees them.\n"
    "\n"
    "commands:\n"
    "  discover [--no-usb] [--no-net] [--dump]\n"
    "      Lists the scanners found over USB and on the network, by the names that\n"
    "      SANE front ends use.\n"
    "      USB: reads the descriptors and strings of the attached devices.\n"
    "      Network: broadcasts one SNMPv1 GetRequest (community from tamrik.conf,\n"
    "      default rdcomm), three copies, to UDP port 161 on every local IPv4\n"
    "      network, and listens for answers until 5 s pass without one from a\n"
    "      printer (20 s at the most).\n"
    "      --dump: then asks each network scanner found once more, by unicast to\n"
    "      its UDP port 161, and prints the request and the answer.\n"
    "      Then shows the printers that front ends' device listings remember (the\n"
    "      printer cache, ~/.cache/tamrik/printers), each with the time it last\n"
    "      answered and whether it answered the broadcast; it reads the cache and\n"
    "      does not change it.\n"
    "  device-id URI\n"
    "      Prints the IEEE 1284 device ID.\n"
    "      usb://: finds the device by USB discovery and sends it one printer-class\n"
    "      GET_DEVICE_ID control request.\n"
    "      socket://ADDR: sends ADDR two zero bytes and one SNMPv1 GetRequest on UDP\n"
    "      port 161; no broadcast.\n"
    "  status [--port N] URI\n"
    "      Locks the scanner, asks for its feeder state and unlocks it: three\n"
    "      8-byte commands on its scan channel.\n"
    "      usb://: the bulk endpoints of the device that USB discovery finds.\n"
    "      socket://ADDR: TCP to ADDR port 53010 (or N); no broadcast.\n"
    "  watch\n"
    "      Reports catalogued USB scanners as they arrive and leave, until it is\n"
    "      interrupted. Sends nothing on the network.\n"
    "  doctor\n"
    "      Checks what a front end needs to find and use a scanner, one line per\n"
    "      check, each with what it found and, where it fails, what to do: the\n"
    "      backend named for the dll meta-backend and loadable, the USB scanners,\n"
    "      the networks and their broadcast addresses, the printers that answer\n"
    "      the broadcast, the device lines of tamrik.conf and the remembered\n"
    "      printers, the printer cache and the debug log. Sends what a listing\n"
    "      sends (the broadcast, and a unicast GetRequest to each device line\n"
    "      and remembered printer), and opens one TCP connection to port 53010\n"
    "      of each printer that answers, sending nothing on it.\n"
    "      Exit status 0 when at least one scanner can be used.\n"
    "\n"
    "options:\n"
    "  -v, --verbose   the backend's debug log on standard error\n"
    "  -h, --help      this text\n"
    "  --version       the version of the tool and the backend\n"
    "\n"
    "URI: usb://VVVV:PPPP:SERIAL or socket://ADDRESS as discover lists them; a\n"
    "leading \"tamrik:\" is allowed.\n"
    "\n"
    "Exit status: 0 done, 1 not found or refused, 2 bad usage.\n";

// Ties a command word to its function, which gets the arguments after that word and whose result
// becomes the exit status.
struct Command {
    const char *name;
    int (*run)(const Args &);
};

// main searches this in order for an exact name. A new command needs an entry here and its text in
// kHelp, since nothing links the two.
const Command kCommands[] = {
    {"discover", Discover}, {"device-id", DeviceId}, {"status", Status},
    {"watch", Watch},       {"doctor", Doctor},
};

// The bare word "help" counts as well. main tests every argument, so "status help" prints the help
// and runs no command.
bool is_help(const std::string &word)
{
    return word == "-h" || word == "--help" || word == "help";
}

bool is_verbose(const std::string &word)
{
    return word == "-v" || word == "--verbose";
}

} // namespace

// Looks for the exact spelling given on the command line, so a short and a long form must be asked
// for separately.
bool CommandLine::has(const std::string &flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// When an option is given twice the first value wins. An option that is absent gives nullopt,
// which differs from one given an empty value.
std::optional<std::string> CommandLine::value(const std::string &flag) const
{
    for (const auto &v : values)
        if (v.first == flag)
            return v.second;
    return std::nullopt;
}

// Sorts the arguments into words, flags and options with a value. With "--port" in valued, "--port
// 9100 URI" gives the pair (--port, 9100) and the word URI. The form "--port=9100" is refused as
// unknown. On an error the message is already printed, so a caller that gets nullopt needs only to
// return kUsage.
std::optional<CommandLine> ParseCommandLine(const char *command, const Args &args,
                                            const std::vector<std::string> &flags,
                                            const std::vector<std::string> &valued)
{
    CommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An empty argument and a lone "-" count as words. The size test also comes before a[0] is
        // read.
        if (a.size() < 2 || a[0] != '-') {
            line.words.push_back(a);
        } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            line.flags.push_back(a);
        } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
            // Tested before args[++i] below, which would otherwise read past the end.
            if (i + 1 == args.size()) {
                fprintf(stderr, "tamrik-tool %s: %s needs a value\n", command, a.c_str());
                return std::nullopt;
            }
            // The next argument is taken as it stands, even when it begins with a dash, and the
            // increment keeps the loop from reading it again.
            line.values.emplace_back(a, args[++i]);
        } else {
            fprintf(stderr, "tamrik-tool %s: unknown option %s (see tamrik-tool --help)\n", command,
                    a.c_str());
            return std::nullopt;
        }
    }
    return line;
}

} // namespace tool

int main(int argc, char **argv)
{
    using namespace tool;
    Args words(argv + 1, argv + argc);
    // Comes before the log and the driver are started, so asking for help works without either and
    // wins over any other argument.
    if (std::any_of(words.begin(), words.end(), is_help)) {
        fputs(kHelp, stdout);
        return kOk;
    }
    // Counts only as the first argument; after a command it is left to that command's parser.
    if (!words.empty() && words[0] == "--version") {
        printf("tamrik-tool %s\n", TAMRIK_VERSION);
        return kOk;
    }
    // The backend's log is off unless asked for; then it goes to stderr,
    // away from the results.
    const auto verbose = std::remove_if(words.begin(), words.end(), is_verbose);
    // remove_if has moved the other words to the front in their order, and erase cuts off the
    // rest. The option may thus stand before or after the command, and no command ever sees it.
    if (verbose != words.end()) {
        // Started before Drv_init, so that the log is already on when the driver reads its
        // settings.
        px_dbg_start(stderr, stderr, stderr);
        words.erase(verbose, words.end());
    }
    // Line buffering shows each result as it comes, also through a pipe, where watch would
    // otherwise seem silent. It must be set before the first output to stdout; the help and
    // version branches have returned by then.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The driver reads tamrik.conf as a front end's backend does: its SNMP
    // community is then the one sent.
    Drv_init(nullptr);
    // Also true when -v was the only argument. It must come before words[0] is read below.
    if (words.empty()) {
        fputs("usage: tamrik-tool [-v] COMMAND [ARGS]; tamrik-tool --help lists the commands\n",
              stderr);
        return kUsage;
    }
    // The command gets a copy of the words after its name, so its own parser does not see the
    // name.
    for (const Command &c : kCommands)
        if (words[0] == c.name)
            return c.run(Args(words.begin() + 1, words.end()));
    fprintf(stderr, "tamrik-tool: unknown command '%s' (see tamrik-tool --help)\n",
            words[0].c_str());
    return kUsage;
}
