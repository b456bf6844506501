/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/printer_cache.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

namespace
{

// Keeps a list of printers between runs as a text file of tab-separated lines in the user's cache
// folder. Reading opens the folder, then the file inside it, checks both by their descriptors, and
// hands the text to the parser, which keeps the good lines and reports the rest. Writing makes the
// folder if need be, formats the list, fills a temporary file beside the old one and renames it
// into place. Parser and formatter apply the same field checks, so a formatted line is one the
// parser accepts.
const char kFolderName[] = "tamrik";
// Both lines start with '#', which the parser skips, so the header is never taken for a printer.
const char kHeader[] = "# Printers found by the tamrik SANE backend; rewritten at each listing.\n"
                       "# address\tobject id\tserial\tlast seen (seconds since 1970, UTC)\n";
constexpr size_t kMostObjectIdLength = 127;
constexpr size_t kMostSerialLength = 31;
// 9999-12-31 23:59:59 UTC.
constexpr long long kLatestTime = 253402300799LL;

// A descriptor closed at the end of the scope.
class Fd
{
  public:
    // Takes over fd. A negative value is allowed: it stands for a failed open, is not closed, and
    // the caller tests for it with get(). Nothing here touches errno, so the caller may still read
    // it after construction.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

// Reads errno, so call it before anything else that may change it.
std::string system_error(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

bool is_printable(char c)
{
    // A byte above 0x7E fails whether char is signed (it is then negative) or not. Tab and newline
    // fail too, which keeps the file's separators out of a serial.
    return c >= 0x20 && c <= 0x7E;
}

// The text of one host's address, as inet_ntop writes it.
bool valid_address(const std::string &text)
{
    in_addr address{};
    char canonical[INET_ADDRSTRLEN];
    // Comparing with the text written back leaves each host one spelling, so that duplicates can
    // be found by comparing strings. It also refuses text with a zero byte inside, which inet_pton
    // would read only up to that byte.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1 ||
        inet_ntop(AF_INET, &address, canonical, sizeof canonical) == nullptr || text != canonical)
        return false;
    // The class macros expect host byte order. Loopback and private addresses pass.
    const uint32_t a = ntohl(address.s_addr);
    return a != INADDR_ANY && a != INADDR_BROADCAST && !IN_MULTICAST(a) && !IN_BADCLASS(a);
}

// Numbers joined by single dots: "1.3.6.1.4.1.90533.7.1".
bool valid_object_id(const std::string &text)
{
    // A lone number without dots passes; the size of the single numbers is not checked.
    if (text.empty() || text.size() > kMostObjectIdLength || text.front() == '.' ||
        text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

bool valid_serial(const std::string &text)
{
    // An empty serial is valid and stands in the file as two tabs in a row.
    if (text.size() > kMostSerialLength)
        return false;
    for (char c : text)
        if (!is_printable(c))
            return false;
    return true;
}

bool parse_time(const std::string &text, long long *value)
{
    // Digits only, so no sign and no negative value. At most 12 of them, which cannot overflow a
    // long long; the latest time allowed has 12 digits itself.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    *value = strtoll(text.c_str(), nullptr, 10);
    return *value <= kLatestTime;
}

// Whether the fields of a printer are of the file's form; the reason when
// they are not.
bool check_fields(const RememberedPrinter &p, std::string *why)
{
    // The first field that fails gives the reason. why must not be null, and is written only on
    // failure.
    if (!valid_address(p.address))
        *why = "not the address of one IPv4 host";
    else if (!valid_object_id(p.objectId))
        *why =
            p.objectId.size() > kMostObjectIdLength
                ? "an object id of more than " + std::to_string(kMostObjectIdLength) + " characters"
                : "not an object id";
    else if (!valid_serial(p.serial))
        *why = "not a serial number";
    else if (p.lastSeen < 0 || p.lastSeen > kLatestTime)
        *why = "not a time";
    else
        return true;
    return false;
}

// One line of printer: four fields, each separated by one tab.
bool parse_line(const std::string &line, RememberedPrinter *printer, std::string *why)
{
    std::vector<std::string> fields;
    // Empty fields are kept: "a\tb\t\t5" gives four, the third empty. The loop stops at a fifth
    // field, enough to refuse the line, however many tabs follow.
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
        if (tab == std::string::npos || fields.size() > 4)
            break;
        at = tab + 1;
    }
    if (fields.size() != 4) {
        *why = "not four fields";
        return false;
    }
    // A refused line may leave printer partly filled, so the caller must drop it when this returns
    // false.
    if (!parse_time(fields[3], &printer->lastSeen)) {
        *why = "not a time";
        return false;
    }
    printer->address = fields[0];
    printer->objectId = fields[1];
    printer->serial = fields[2];
    return check_fields(*printer, why);
}

// What a parse left out: the first line's reason, and how many.
struct LeftOut {
    std::string first;
    size_t count = 0;
    void add(int number, const std::string &what)
    {
        if (count++ == 0)
            first = "line " + std::to_string(number) + ": " + what;
    }
    std::string reason() const
    {
        if (count <= 1)
            return first;
        return first + " (and " + std::to_string(count - 1) + " more line" +
               (count == 2 ? "" : "s") + " left out)";
    }
};

// The cache folder above ours: $XDG_CACHE_HOME, or the home's .cache.
std::string cache_home()
{
    const char *xdg = getenv("XDG_CACHE_HOME");
    // A relative or empty value is passed over, as the XDG rules ask, and HOME is tried next.
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache";
    // The strings of entry point into this buffer, so the folder is copied into a new string
    // before returning.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // An unknown user gives success with found null, hence the separate test. The empty string
    // means that there is no cache folder.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::string();
    return std::string(found->pw_dir) + "/.cache";
}

// The folder of path and the file's name in it.
void split_path(const std::string &path, std::string *folder, std::string *name)
{
    // "/home/u/.cache/tamrik/printers" gives "/home/u/.cache/tamrik" and "printers"; a bare name
    // gives the folder ".".
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the folder that holds the file, never through a symbolic link, and
// only when it is the user's own and nobody else may write to it; -1 with
// the reason otherwise (errno ENOENT when it does not exist).
int open_folder(const std::string &folder, std::string *why)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept aside because building the message may change errno, and the reader tells a missing
        // folder from a refused one by it.
        const int error = errno;
        *why = error == ELOOP || error == ENOTDIR ? folder + ": not a folder (a symbolic link?)"
                                                  : system_error(folder.c_str());
        errno = error;
        return -1;
    }
    struct stat st;
    // Asked of the descriptor, not the path, so the folder checked is the one the later openat
    // calls work in.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = folder + ": not a folder of yours that only you may write";
        close(fd);
        // Set after close, which may change errno, so that a refused folder is never taken for a
        // missing one.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Makes a folder that may be missing, for the user alone.
bool make_folder(const std::string &folder, std::string *why)
{
    // EEXIST is also what a plain file or a link of that name gives; open_folder is what refuses
    // those for the cache's own folder.
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    *why = system_error(folder.c_str());
    return false;
}

// A name for the new file that no other writer picks at the same time.
std::string temporary_name(const std::string &name)
{
    // The counter tells threads of one process apart, the process id tells processes apart, and
    // the nanoseconds make a clash with a file left by an earlier process unlikely. The O_EXCL
    // open has the last word.
    static std::atomic<unsigned> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".new-%ld-%u-%ld", static_cast<long>(getpid()), counter++,
             static_cast<long>(now.tv_nsec));
    return name + suffix;
}

bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; going on would loop without progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Makes the serial fit the file: cut to 31 bytes, with each unprintable byte turned into '?', so
// "AB\tC" becomes "AB?C". The other fields are taken as they are, so the result may still fail
// TamrikPrinterFitsCache.
RememberedPrinter TamrikRememberedPrinter(const std::string &address, const std::string &objectId,
                                          const std::string &serial, long long lastSeen)
{
    RememberedPrinter p;
    p.address = address;
    p.objectId = objectId;
    p.serial = serial.substr(0, kMostSerialLength);
    for (char &c : p.serial)
        if (!is_printable(c))
            c = '?';
    p.lastSeen = lastSeen;
    return p;
}

bool TamrikPrinterFitsCache(const RememberedPrinter &printer, std::string *why)
{
    // check_fields always needs somewhere to put its reason, while why may be null here.
    std::string reason;
    if (check_fields(printer, &reason))
        return true;
    if (why != nullptr)
        *why = reason;
    return false;
}

// True only when nothing was left out. On false, printers still holds the good lines, unless the
// whole text was too long, when it is empty. why may be null.
bool TamrikParsePrinterCache(const std::string &text, std::vector<RememberedPrinter> *printers,
                             std::string *why)
{
    printers->clear();
    if (text.size() > kMostPrinterCacheBytes) {
        if (why != nullptr)
            *why = "more than " + std::to_string(kMostPrinterCacheBytes) + " bytes";
        return false;
    }
    std::unordered_set<std::string> addresses;
    LeftOut left;
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Blank and comment lines count too, so the number in a reason matches the line in an
        // editor.
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        RememberedPrinter p;
        std::string what;
        // A line without its newline may have been cut short, and a time that lost its last digits
        // would still parse as a wrong one.
        if (end == std::string::npos)
            left.add(number, "the last line has no end");
        else if (!parse_line(line, &p, &what))
            left.add(number, what);
        else if (addresses.count(p.address) != 0)
            left.add(number, p.address + " a second time");
        else if (printers->size() == kMostRememberedPrinters)
            left.add(number, "more than " + std::to_string(kMostRememberedPrinters) + " printers");
        else {
            // Before the move below, which may leave p.address empty.
            addresses.insert(p.address);
            printers->push_back(std::move(p));
        }
    }
    if (left.count == 0)
        return true;
    if (why != nullptr)
        *why = left.reason();
    return false;
}

std::string TamrikFormatPrinterCache(const std::vector<RememberedPrinter> &printers)
{
    std::string text = kHeader;
    std::unordered_set<std::string> addresses;
    for (const RememberedPrinter &p : printers) {
        if (addresses.size() == kMostRememberedPrinters)
            break;
        // The check comes first, so a bad entry does not claim its address and a later good one
        // with the same address is still written. Of two good ones the first wins, as in the
        // parser.
        if (!TamrikPrinterFitsCache(p, nullptr) || !addresses.insert(p.address).second)
            continue;
        text += p.address + "\t" + p.objectId + "\t" + p.serial + "\t" +
                std::to_string(p.lastSeen) + "\n";
    }
    return text;
}

std::string TamrikPrinterCachePath()
{
    const std::string home = cache_home();
    // Callers get an empty path when no cache folder can be found.
    if (home.empty())
        return home;
    return home + "/" + kFolderName + "/printers";
}

// Missing leaves why untouched; Ignored gives a reason and no printers; Partly gives a reason
// along with the printers that could be read. why must not be null.
PrinterCacheRead TamrikReadPrinterCache(const std::string &path,
                                        std::vector<RememberedPrinter> *printers, std::string *why)
{
    printers->clear();
    std::string folder, name, reason;
    split_path(path, &folder, &name);
    const Fd dir(open_folder(folder, &reason));
    if (dir.get() < 0) {
        if (errno == ENOENT)
            return PrinterCacheRead::Missing;
        *why = reason;
        return PrinterCacheRead::Ignored;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the test for a regular file then
    // refuses.
    const Fd file(
        openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return PrinterCacheRead::Missing;
        *why = errno == ELOOP ? path + ": a symbolic link" : system_error(path.c_str());
        return PrinterCacheRead::Ignored;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + ": not a regular file";
        return PrinterCacheRead::Ignored;
    }
    if (st.st_uid != geteuid()) {
        *why = path + ": owned by another user";
        return PrinterCacheRead::Ignored;
    }
    // Refuses a large file before reading it. The loop below counts again, since the file may grow
    // meanwhile, and holds at most one block beyond the limit.
    if (static_cast<unsigned long long>(st.st_size) > kMostPrinterCacheBytes) {
        *why = path + ": more than " + std::to_string(kMostPrinterCacheBytes) + " bytes";
        return PrinterCacheRead::Ignored;
    }
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = read(file.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = system_error(path.c_str());
            return PrinterCacheRead::Ignored;
        }
        if (n == 0)
            break;
        text.append(block, static_cast<size_t>(n));
        if (text.size() > kMostPrinterCacheBytes)
            break;
    }
    if (text.size() > kMostPrinterCacheBytes) {
        *why = path + ": more than " + std::to_string(kMostPrinterCacheBytes) + " bytes";
        return PrinterCacheRead::Ignored;
    }
    if (!TamrikParsePrinterCache(text, printers, &reason)) {
        *why = path + ": " + reason;
        return PrinterCacheRead::Partly;
    }
    return PrinterCacheRead::Read;
}

// Until the rename the old file stays as it was, so any failure before it loses nothing and
// readers see either the old list or the new one. why must not be null.
bool TamrikWritePrinterCache(const std::string &path,
                             const std::vector<RememberedPrinter> &printers, std::string *why)
{
    std::string folder, name, above, unused;
    split_path(path, &folder, &name);
    split_path(folder, &above, &unused);
    // The parent first, as mkdir makes one level only; a folder missing above these two makes the
    // write fail.
    if (!make_folder(above, why) || !make_folder(folder, why))
        return false;
    const Fd dir(open_folder(folder, why));
    if (dir.get() < 0)
        return false;

    const std::string text = TamrikFormatPrinterCache(printers);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = temporary_name(name);
        fd = openat(dir.get(), temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try with a new one.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *why = system_error((folder + "/" + temporary).c_str());
        return false;
    }
    // The mode whatever the umask; written whole and on the disk before the
    // rename makes it the file.
    bool done = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    // Taken before close, which may change errno.
    if (!done)
        *why = system_error((folder + "/" + temporary).c_str());
    // close runs in every case, but its error, which may be a late write error, is reported only
    // if no earlier step failed.
    if (close(fd) != 0 && done) {
        done = false;
        *why = system_error((folder + "/" + temporary).c_str());
    }
    if (done && renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        done = false;
        *why = system_error(path.c_str());
    }
    if (!done) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    // Puts the rename itself on the disk. The result is not checked: the new file is already in
    // place.
    fsync(dir.get());
    return true;
}
