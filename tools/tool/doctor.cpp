/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// doctor: walks the chain a front end needs to find and use a scanner, one
// line per check: what it found and, where it fails, the one thing to do.
// It sends what a listing sends (the broadcast; the unicast question to each
// device line and remembered printer) and opens one TCP connection to the
// scan port of each printer that answered, sending nothing on it.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/net_broadcast.h"
#include "transport/net_query.h"
#include "transport/usb_channel.h"
#include "transport/usb_discovery.h"
#include "common/config.h"
#include "common/printer_cache.h"
#include "common/scanner_description.h"
#include "common/snmp_lite.h"
#include "sane_api/entry.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// Where Debian's libsane looks for dll.conf and dll.d after the folders of
// SANE_CONFIG_DIR, and the name the dll meta-backend loads.
const char kSystemSaneConfig[] = "/etc/sane.d";
// names_backend compares this with a whole trimmed line, so an entry such as "tamrik2" does not
// count.
const char kBackendName[] = "tamrik";
// check_loadable looks for exactly this name, version suffix included, in each folder it tries.
const char kBackendFile[] = "libsane-tamrik.so.1";
// How long the connect to a printer's scan port may take.
const int kConnectSeconds = 3;

// A verdict only picks the tag that is printed. The exit status comes from Findings, so a FAIL
// line alone does not make the command fail.
enum class Verdict { Ok, Info, Fail };

// Each check prints through here, so a line appears as soon as its check is done.
void report(Verdict v, const std::string &text)
{
    const char *tag = v == Verdict::Ok ? "ok" : v == Verdict::Info ? "--" : "FAIL";
    // The tag is padded to four characters, the length of "FAIL", so that the texts line up
    // whatever the verdict.
    printf("%-4s  %s\n", tag, text.c_str());
}

// Passed by reference through the checks that decide the exit status. Doctor succeeds only when
// backend is still true and usable is not empty.
struct Findings {
    // Starts true and is only ever cleared, by check_registration or check_loadable. No later
    // check may set it again, or an earlier failure would be lost.
    bool backend = true;             // registered and loadable
    // Filled by check_usb with devices that can be opened and by check_scan_port with printers
    // whose port is open, each as "tamrik:" and the device URI.
    std::vector<std::string> usable; // the names of the scanners that can be used
};

// Cuts at each separator and keeps empty parts: "a::b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers that want no empty folder names drop them themselves.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        // Without a further separator the length is npos, which takes the rest. After a trailing
        // separator at equals the text's size, where substr still gives an empty string instead of
        // throwing.
        parts.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// --- the dll meta-backend ---------------------------------------------------------

// The folders the dll meta-backend reads, in its order: SANE_CONFIG_DIR's
// (with the defaults after a trailing colon), else the defaults.
std::vector<std::string> config_folders()
{
    const std::vector<std::string> defaults = {".", kSystemSaneConfig};
    const char *env = getenv("SANE_CONFIG_DIR");
    // Unset and empty differ: unset gives the defaults, while a variable set to nothing gives no
    // folders at all.
    if (env == nullptr)
        return defaults;
    std::string list = env;
    // "/a:/b:" gives /a, /b, "." and /etc/sane.d, whereas "/a:/b" gives only the first two. The
    // colon is taken off before the split, and more remembers that it was there.
    const bool more = !list.empty() && list.back() == ':';
    if (more)
        list.pop_back();
    std::vector<std::string> folders;
    for (const std::string &f : split(list, ':'))
        if (!f.empty())
            folders.push_back(f);
    if (more)
        folders.insert(folders.end(), defaults.begin(), defaults.end());
    return folders;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder.
bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dll.conf or a file of dll.d whose lines (comments cut off) name the
// backend.
bool names_backend(const std::string &path)
{
    // A file that cannot be opened leaves the stream failed, so the loop never runs and the answer
    // is false.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        const size_t last = line.find_last_not_of(" \t\r");
        // A line of blanks alone has no first character, and that test must come before substr,
        // which throws when it starts at npos. The trimmed set includes "\r", so lines that end in
        // CR LF match too.
        if (first != std::string::npos && line.substr(first, last - first + 1) == kBackendName)
            return true;
    }
    return false;
}

// The files of the first dll.d, as the meta-backend takes them: no hidden
// files, no editor or package leftovers.
std::vector<std::string> dll_d_files(const std::string &folder)
{
    std::vector<std::string> files;
    DIR *d = opendir(folder.c_str());
    // check_registration passes an empty name when it found no dll.d. opendir fails on it, and the
    // list stays empty.
    if (d == nullptr)
        return files;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The test for a leading dot also drops the "." and ".." entries that readdir returns.
        if (name.empty() || name[0] == '.' || name.back() == '~' ||
            name.find(".dpkg-") != std::string::npos || name.find(".rpm") != std::string::npos)
            continue;
        files.push_back(folder + "/" + name);
    }
    closedir(d);
    // readdir gives names in no set order. Sorting makes the file that check_registration reports
    // the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// Takes the first readable dll.conf and the first dll.d, each on its own, so the two may come from
// different folders. The first of these files that names the backend ends the check. If none does,
// backend is cleared and the message says where to add the line.
void check_registration(Findings &f)
{
    std::string conf, dlld;
    for (const std::string &folder : config_folders()) {
        // Once conf is set, later folders cannot replace it. A dll.conf that may not be read is
        // passed over in favour of the next folder's.
        if (conf.empty() && access((folder + "/dll.conf").c_str(), R_OK) == 0)
            conf = folder + "/dll.conf";
        if (dlld.empty() && is_folder(folder + "/dll.d"))
            dlld = folder + "/dll.d";
    }
    std::vector<std::string> files = dll_d_files(dlld);
    // The dll.conf goes ahead of the sorted dll.d files, so it is the one reported when both name
    // the backend.
    if (!conf.empty())
        files.insert(files.begin(), conf);
    for (const std::string &file : files)
        if (names_backend(file)) {
            report(Verdict::Ok, "dll meta-backend: tamrik is named in " + file);
            return;
        }
    f.backend = false;
    // The advice points at the dll.conf that was found, since that is the one in use, and falls
    // back to the system path when there was none.
    const std::string where = !conf.empty() ? conf : std::string(kSystemSaneConfig) + "/dll.conf";
    report(Verdict::Fail,
           "dll meta-backend: no dll.conf or dll.d file" +
               std::string(getenv("SANE_CONFIG_DIR") != nullptr ? " of SANE_CONFIG_DIR's folders"
                                                                : "") +
               " names tamrik, so front ends never load it; add the line "
               "\"tamrik\" to " +
               where);
}

// The backend file the dll meta-backend would load: the first of
// LD_LIBRARY_PATH's folders that holds one, else the installed one.
void check_loadable(Findings &f)
{
    std::vector<std::string> folders;
    if (const char *path = getenv("LD_LIBRARY_PATH"))
        for (const std::string &folder : split(path, ':'))
            if (!folder.empty())
                folders.push_back(folder);
    // The installed folder goes last, so a copy in LD_LIBRARY_PATH is the one tested.
    folders.push_back(TAMRIK_BACKEND_DIR);
    for (const std::string &folder : folders) {
        const std::string file = folder + "/" + kBackendFile;
        // Only a missing file moves the search on. The first file that exists decides the result,
        // even when it does not load and a later folder holds a good one.
        if (access(file.c_str(), F_OK) != 0)
            continue;
        // RTLD_NOW resolves the undefined symbols at once, so a missing function shows here and
        // not at its first call. RTLD_LOCAL keeps the library's symbols from serving libraries
        // loaded later.
        void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Loading alone is not enough: the file must also export the backend's init function under
        // its prefixed name.
        const bool loads = library != nullptr && dlsym(library, "sane_tamrik_init") != nullptr;
        // dlerror is asked only after a failed dlopen, when it has a text to give, and that text
        // is copied before any other dl call can replace it.
        const std::string error = library == nullptr ? dlerror() : "no sane_tamrik_init in it";
        if (library != nullptr)
            dlclose(library);
        if (loads) {
            report(Verdict::Ok, "backend: " + file + " loads");
        } else {
            f.backend = false;
            report(Verdict::Fail, "backend: " + file + " does not load (" + error +
                                      "); install the backend again");
        }
        return;
    }
    f.backend = false;
    report(Verdict::Fail,
           std::string("backend: no ") + kBackendFile + " in " +
               (getenv("LD_LIBRARY_PATH") != nullptr ? "LD_LIBRARY_PATH's folders nor in " : "") +
               TAMRIK_BACKEND_DIR + "; install the backend (README: Install)");
}

// --- USB -------------------------------------------------------------------------------

std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The catalogued USB devices that are attached, each with its device node.
std::vector<std::pair<std::string, std::string>> attached_usb_scanners()
{
    // The first of each pair is the "VVVV:PPPP" ID in capitals, the second the path of its node
    // under /dev/bus/usb.
    std::vector<std::pair<std::string, std::string>> found;
    const std::string root = "/sys/bus/usb/devices";
    DIR *d = opendir(root.c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        const std::string dev = root + "/" + e->d_name;
        const std::string vendor = read_line(dev + "/idVendor");
        const std::string product = read_line(dev + "/idProduct");
        // The folder also lists ".", ".." and USB interfaces, which have no idVendor or idProduct.
        // The IDs are hexadecimal text, hence base 16, and a negative match means the device is
        // not in the catalogue.
        if (vendor.empty() || product.empty() ||
            MatchUSBProduct(static_cast<int>(strtol(vendor.c_str(), nullptr, 16)),
                            static_cast<int>(strtol(product.c_str(), nullptr, 16))) < 0)
            continue;
        char node[64];
        // Bus and device numbers are decimal and padded to three digits: bus 1, device 7 gives
        // /dev/bus/usb/001/007.
        snprintf(node, sizeof node, "/dev/bus/usb/%03ld/%03ld",
                 strtol(read_line(dev + "/busnum").c_str(), nullptr, 10),
                 strtol(read_line(dev + "/devnum").c_str(), nullptr, 10));
        std::string id = vendor + ":" + product;
        std::transform(id.begin(), id.end(), id.begin(), ::toupper);
        found.emplace_back(id, node);
    }
    closedir(d);
    return found;
}

// Compares two views of the bus: the records of USB_FindScanner, and the catalogued devices in
// sysfs, which can be read without the right to open the device. A device that only sysfs shows
// can thus still be reported with its permission problem.
void check_usb(Findings &f)
{
    VELKOR_Scanner *list = nullptr;
    const int count = USB_FindScanner(&list);
    const std::vector<VELKOR_Scanner> usb = TakeRecords(count, list);
    for (const VELKOR_Scanner &r : usb) {
        const std::string name = std::string("tamrik:") + r.deviceURI;
        // This test comes before the name is added to usable, so a scanner that is attached but
        // closed to this user does not count towards success.
        if (USB_AccessDenied(r)) {
            report(Verdict::Fail, "USB: " + name + " is attached, but you may not open it; " +
                                      "install the udev rules of the package and join the " +
                                      "group scanner (sudo adduser $USER scanner, then log in " +
                                      "again)");
            continue;
        }
        report(Verdict::Ok,
               "USB: " + name + " (" + r.brandName + " " + r.modelName + ") can be opened");
        f.usable.push_back(name);
    }
    const auto attached = attached_usb_scanners();
    // Only the counts are compared. When sysfs shows more devices than discovery returned, each
    // node is tested for read and write access, and those that fail are reported by ID and path.
    if (attached.size() > usb.size()) {
        for (const auto &a : attached)
            if (access(a.second.c_str(), R_OK | W_OK) != 0)
                report(Verdict::Fail, "USB: a scanner " + a.first + " is attached at " + a.second +
                                          ", but you may not open it; install the udev rules "
                                          "of the package and join the group scanner (sudo "
                                          "adduser $USER scanner, then log in again)");
    } else if (usb.empty()) {
        report(Verdict::Info, "USB: no scanner of the catalogue is attached");
    }
}

// --- the network -------------------------------------------------------------------

uint32_t host_order(const std::string &dotted)
{
    in_addr a{};
    return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// The local network an address lies on, or none.
const NetInterface *network_of(const std::vector<NetInterface> &networks,
                               const std::string &address)
{
    const uint32_t a = host_order(address);
    for (const NetInterface &n : networks) {
        const uint32_t mask = host_order(n.netmask);
        // A mask of 0, which an unreadable netmask also gives, would match every address and is
        // therefore skipped.
        if (mask != 0 && (a & mask) == (host_order(n.address) & mask))
            return &n;
    }
    return nullptr;
}

int prefix_of(const std::string &netmask)
{
    return __builtin_popcount(host_order(netmask));
}

std::string network_text(const NetInterface &n)
{
    in_addr net{};
    net.s_addr = htonl(host_order(n.address) & host_order(n.netmask));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix_of(n.netmask));
}

// "tamrik:socket://ADDRESS (MAKER MODEL, SOURCE)".
std::string described(const VELKOR_Scanner &r, const std::string &source = "")
{
    // The space is added only when there is a maker, so an empty brand name leaves no gap before
    // the model.
    std::string model =
        std::string(r.brandName) + (r.brandName[0] != '\0' ? " " : "") + r.modelName;
    return "tamrik:" + std::string(r.deviceURI) + " (" + model +
           (source.empty() ? "" : ", " + source) + ")";
}

// The scan port of a printer that answered: open, or what to do.
void check_scan_port(const VELKOR_Scanner &r, const std::string &source, Findings &f)
{
    std::string why;
    const Connect c = ConnectCheck(r.ipaddress, kScanPort, kConnectSeconds, &why);
    // Only an open port makes the printer usable. One that answers SNMP but does not take the
    // connection is reported as a failure and stays out of the list.
    if (c == Connect::Open) {
        report(Verdict::Ok, described(r, source) + ": answers SNMP, scan port " +
                                std::to_string(kScanPort) + " open");
        f.usable.push_back(std::string("tamrik:") + r.deviceURI);
        return;
    }
    const std::string port = std::to_string(kScanPort);
    // The advice depends on how the connect failed: refused points at the printer's settings,
    // silence at a firewall, and anything else at the route.
    const std::string todo =
        c == Connect::Refused ? "check that the printer's network scanning is on"
        : c == Connect::Silent
            ? "a firewall drops TCP to port " + port + ": allow it from here to the printer"
            : "check the route from here to the printer";
    report(Verdict::Fail, described(r, source) + ": answers SNMP, but " + why + "; " + todo);
}

// One printer to question by unicast. Its place in the list matters, since check_network matches
// outcomes to it by index.
struct Asked {
    std::string address;
    std::string source; // "device line" or "remembered"
};

// The device lines of tamrik.conf and the remembered printers, each once.
std::vector<Asked> printers_to_ask(const TamrikSettings &settings)
{
    std::vector<Asked> asked;
    // Compares addresses as text and keeps the first entry. Device lines are added first, so an
    // address that is also remembered keeps the source "device line".
    auto add = [&](const std::string &address, const char *source) {
        for (const Asked &a : asked)
            if (a.address == address)
                return;
        asked.push_back({address, source});
    };
    for (const std::string &address : settings.devices)
        add(address, "device line");
    std::vector<RememberedPrinter> remembered;
    std::string why;
    const std::string path = TamrikPrinterCachePath();
    // The result of the read is not looked at here: whatever printers it delivered are asked, and
    // check_cache reports the state of the file later.
    if (settings.cache && !path.empty())
        TamrikReadPrinterCache(path, &remembered, &why);
    for (const RememberedPrinter &p : remembered)
        add(p.address, "remembered");
    return asked;
}

// Called for outcomes other than Found. The default branch takes the case of no answer, and its
// message shows the community used, since a wrong one looks the same as a printer that is off.
void report_unanswered(const Asked &a, NetQueryOutcome outcome, const std::string &community)
{
    const std::string name = "tamrik:socket://" + a.address + " (" + a.source + ")";
    switch (outcome) {
    case NetQueryOutcome::NotSupported:
        report(Verdict::Fail, name + ": answers SNMP, but not as a Velkor or Tamrik scanner; "
                                     "check the address");
        return;
    case NetQueryOutcome::NotAsked:
        report(Verdict::Fail, name + ": cannot be asked (not the address of one host, or no "
                                     "route to it); check the address");
        return;
    default:
        report(Verdict::Fail, name + ": no SNMP answer within " +
                                  std::to_string(kNetQueryTiming.totalMs / 1000) +
                                  " s; check that the printer is on and reachable from here, "
                                  "and that its SNMP community is \"" +
                                  community + "\" (tamrik.conf: community NAME)");
    }
}

// A printer on a local network that answers by unicast but not the
// broadcast: a stateful firewall drops the broadcast's answers.
void report_firewall(const VELKOR_Scanner &r, const std::vector<NetInterface> &networks)
{
    // The printer did answer by unicast, so what matters is whether a broadcast could have reached
    // it. Off the local networks silence is expected and gives only an Info line; on one of them
    // it is a failure.
    const NetInterface *n = network_of(networks, r.ipaddress);
    if (n == nullptr) {
        report(Verdict::Info, std::string("tamrik:") + r.deviceURI +
                                  ": on another network than this machine's, found by unicast "
                                  "alone (as a device line must)");
        return;
    }
    report(Verdict::Fail, std::string("tamrik:") + r.deviceURI +
                              " answers by unicast but not the broadcast: a firewall drops the "
                              "broadcast's answers; allow them, e.g. sudo nft add rule inet "
                              "filter input ip saddr " +
                              network_text(*n) + " udp sport 161 accept");
}

// Runs the broadcast and the unicast questions side by side, then reports each printer by how it
// was reached. Those in asked are handled first, and those heard only by broadcast after them, so
// a printer found both ways has its scan port checked once.
void check_network(Findings &f, const TamrikSettings &settings)
{
    const std::vector<NetInterface> networks = NetBroadcastInterfaces();
    for (const NetInterface &n : networks)
        report(Verdict::Ok, "network: " + n.name + " " + n.address + "/" +
                                std::to_string(prefix_of(n.netmask)) + ", broadcast " +
                                n.broadcast);
    if (networks.empty())
        report(Verdict::Fail, "network: no IPv4 network with a broadcast address, so the "
                              "broadcast finds nothing; name the printers in tamrik.conf "
                              "(device socket://ADDRESS)");

    // The broadcast and the unicast questions at once, as a listing asks.
    NetBroadcast broadcast(0);
    const bool broadcasting = broadcast.Open();
    // The thread is started even when Open failed, and then ends at once, so the join below needs
    // no condition. It uses broadcast by reference, which must outlive it.
    std::thread running([&] {
        if (broadcasting)
            broadcast.Run();
    });
    const std::vector<Asked> asked = printers_to_ask(settings);
    std::vector<NetQuery> queries;
    // One query for each entry of asked, in the same order, so that index i means the same printer
    // in asked, queries and outcomes.
    for (const Asked &a : asked)
        queries.push_back(NetQuery{a.address, kNetQueryTiming});
    std::vector<NetFound> answered;
    std::vector<NetQueryOutcome> outcomes;
    Net_QueryScanners(queries, &answered, nullptr, &outcomes);
    // Found is read only after this join, when the thread has finished with the broadcast.
    running.join();

    const std::vector<NetFound> heard = broadcast.Found();
    // Matches by the text of the address, so both sides must write it the same way.
    auto was_heard = [&](const std::string &address) {
        return std::any_of(heard.begin(), heard.end(),
                           [&](const NetFound &d) { return address == d.record.ipaddress; });
    };
    std::string names;
    for (const NetFound &d : heard)
        names += std::string(names.empty() ? "" : ", ") + described(d.record);
    // Without any network the failure was already reported above, so silence is a second failure
    // only when there was a network to broadcast on.
    if (!heard.empty())
        report(Verdict::Ok, "broadcast: " + std::to_string(heard.size()) + " printer" +
                                (heard.size() == 1 ? "" : "s") + " answered: " + names);
    else if (!networks.empty())
        report(Verdict::Fail, "broadcast: no printer answered; check that the printers are on, "
                              "that their SNMP community is \"" +
                                  settings.community +
                                  "\" (tamrik.conf: community NAME), and the firewall "
                                  "(README: Firewall)");

    // i walks asked and outcomes, while k walks answered, which holds only the printers found.
    // With the outcomes Found, NoAnswer, Found, the entries 0 and 2 of asked go with 0 and 1 of
    // answered.
    for (size_t i = 0, k = 0; i < asked.size(); ++i) {
        // An entry without an outcome counts as unanswered, which keeps the index in range.
        const NetQueryOutcome outcome =
            i < outcomes.size() ? outcomes[i] : NetQueryOutcome::NoAnswer;
        if (outcome != NetQueryOutcome::Found) {
            report_unanswered(asked[i], outcome, settings.community);
            continue;
        }
        // k may advance only for a Found outcome, or later printers would be paired with the wrong
        // source. at() throws if the two lists ever disagree.
        const VELKOR_Scanner &r = answered.at(k++).record;
        // The firewall line does not replace the port check: a printer missed by the broadcast can
        // still be used by unicast, so it may get both lines.
        if (!was_heard(r.ipaddress))
            report_firewall(r, networks);
        check_scan_port(r, asked[i].source, f);
    }
    for (const NetFound &d : heard) {
        // Printers in asked were handled by the loop above. Without this test their ports would be
        // tried again and their names would stand twice in usable.
        if (std::none_of(asked.begin(), asked.end(),
                         [&](const Asked &a) { return a.address == d.record.ipaddress; }))
            check_scan_port(d.record, "broadcast", f);
    }
}

// --- the files ---------------------------------------------------------------------

void check_cache(const TamrikSettings &settings)
{
    if (!settings.cache) {
        report(Verdict::Info, "printer cache: off in " + TamrikConfigPath() +
                                  ": every listing waits for the broadcast");
        return;
    }
    const std::string path = TamrikPrinterCachePath();
    if (path.empty()) {
        report(Verdict::Info, "printer cache: none (no home folder): every listing waits for "
                              "the broadcast");
        return;
    }
    std::vector<RememberedPrinter> printers;
    std::string why;
    // Each case returns, and there is no default, so a new PrinterCacheRead value needs a case
    // here or it prints nothing.
    switch (TamrikReadPrinterCache(path, &printers, &why)) {
    case PrinterCacheRead::Read:
        report(Verdict::Ok, "printer cache: " + path + ", " + std::to_string(printers.size()) +
                                " printer(s) remembered");
        return;
    case PrinterCacheRead::Partly:
        report(Verdict::Info, "printer cache: " + path + ", " + std::to_string(printers.size()) +
                                  " printer(s) remembered, lines left out (" + why +
                                  "); the next listing rewrites it");
        return;
    case PrinterCacheRead::Missing:
        report(Verdict::Info,
               "printer cache: none yet at " + path + "; the first listing writes it");
        return;
    case PrinterCacheRead::Ignored:
        report(Verdict::Fail, "printer cache ignored (" + why +
                                  "), so every listing waits for the broadcast; remove it, and "
                                  "the next listing writes one of yours");
        return;
    }
}

// The file at this path is both the switch and the log: its presence turns logging on. This check
// only looks at it and changes nothing.
void check_debug_log()
{
    struct stat st;
    // lstat does not follow links, so a symbolic link is judged as itself and fails the test for a
    // regular file below, even when its target is one of the user's own.
    if (lstat(TAMRIK_DEBUG_TRIGGER, &st) != 0) {
        report(Verdict::Info, std::string("debug log: off; to see what the backend does, touch ") +
                                  TAMRIK_DEBUG_TRIGGER + " before the front end starts");
        return;
    }
    // The owner is compared with the effective user, so running doctor under another account, such
    // as with sudo, can give a different answer from the front end's.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        report(Verdict::Fail, std::string("debug log: ") + TAMRIK_DEBUG_TRIGGER +
                                  " is not a regular file of yours, which the backend leaves "
                                  "alone; remove it, then touch it again as yourself");
        return;
    }
    report(Verdict::Ok, std::string("debug log: on, in ") + TAMRIK_DEBUG_TRIGGER +
                            " (the front end's next start empties it)");
}

} // namespace

// Runs every check even after a failure, so one run shows all the problems, and decides the exit
// status at the end.
int Doctor(const Args &args)
{
    const auto line = ParseCommandLine("doctor", args, {}, {});
    // No options are accepted. ParseCommandLine has already printed its own message when it
    // returns nothing, so the usage line is printed only for extra words.
    if (!line || !line->words.empty()) {
        if (line)
            fprintf(stderr, "usage: tamrik-tool doctor\n");
        return kUsage;
    }
    TamrikSettings settings = TamrikReadSettings();
    // Filled in before the checks, so that their messages name the default community and not an
    // empty one.
    if (settings.community.empty())
        settings.community = SNMP_DEFAULT_COMMUNITY;
    Findings f;
    check_registration(f);
    check_loadable(f);
    check_usb(f);
    check_network(f, settings);
    check_cache(settings);
    check_debug_log();
    // Both halves are needed: a scanner that answers is of no use to a front end that cannot load
    // the backend, and the reverse.
    if (f.backend && !f.usable.empty()) {
        std::string names;
        for (const std::string &n : f.usable)
            names += (names.empty() ? "" : ", ") + n;
        printf("%zu scanner%s can be used: %s\n", f.usable.size(), f.usable.size() == 1 ? "" : "s",
               names.c_str());
        return kOk;
    }
    // The addition appears only when the backend check failed, in which case usable scanners may
    // well have been listed above.
    printf("no scanner can be used%s\n",
           f.backend ? "" : ": front ends do not load the backend (above)");
    return kFailed;
}

} // namespace tool
