/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debugtool.h"
#include "common/snmp_lite.h"

#ifndef TAMRIK_SANE_CONFDIR
#define TAMRIK_SANE_CONFDIR "/etc/sane.d"
#endif

namespace
{

// Owns a descriptor.
class Descriptor
{
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

std::vector<std::string> config_folders()
{
    std::vector<std::string> folders;
    if (const char *env = getenv("SANE_CONFIG_DIR")) {
        std::string list = env;
        size_t start = 0;
        // Empty parts are dropped: "/a::/b" gives /a and /b. The last part sets start to one past
        // the size, which ends the loop.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start)
                folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    folders.emplace_back(TAMRIK_SANE_CONFDIR);
    return folders;
}

// Passes over a file that is there but is not one to read.
bool not_regular(const std::string &path)
{
    DBG_INFO("%s: not a regular file; not read\n", path.c_str());
    return false;
}
bool too_large(const std::string &path)
{
    DBG_INFO("%s: more than %zu bytes; not read\n", path.c_str(), kMostConfigBytes);
    return false;
}

// The content of what read() gives, up to one byte past the bound.
void read_bounded(int fd, const std::string &path, std::string *text)
{
    char block[4096];
    while (text->size() <= kMostConfigBytes) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            DBG_INFO("%s: read error; using what was read\n", path.c_str());
        if (n <= 0)
            return;
        text->append(block, static_cast<size_t>(n));
    }
}

// Reads the file at path into *text when it is one to read: a regular file
// (a FIFO would hang every listing, a device could feed it without end) of
// at most kMostConfigBytes. Only what is a regular file by its name is
// opened, without waiting; the descriptor is checked again, since the name
// may have been swapped meanwhile.
bool read_config(const std::string &path, std::string *text)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return not_regular(path);
    if (static_cast<unsigned long long>(st.st_size) > kMostConfigBytes)
        return too_large(path);
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return not_regular(path);
    text->clear();
    read_bounded(fd.get(), path, text);
    if (text->size() > kMostConfigBytes)
        return too_large(path);
    return true;
}

// The first file of the folders that is one to read, its path and content;
// false when there is none.
bool find_config(std::string *path, std::string *text)
{
    for (const std::string &folder : config_folders()) {
        *path = folder + "/" TAMRIK_CONFIG_FILE;
        if (read_config(*path, text))
            return true;
    }
    path->clear();
    return false;
}

const char kBlanks[] = " \t\r\n";

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(kBlanks);
    // An all-blank string has to return here, since substr would throw for a start of npos.
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(kBlanks);
    return s.substr(a, b - a + 1);
}

// The settings as the lines are read; every report names the line.
class Reader
{
  public:
    explicit Reader(const std::string &source) : source_(source) {}

    void line(int number, const std::string &raw)
    {
        number_ = number;
        const std::string text = trim(raw);
        if (text.empty() || text[0] == '#')
            return;
        const size_t gap = text.find_first_of(kBlanks);
        const std::string key = text.substr(0, gap);
        const std::string value = gap == std::string::npos ? std::string() : trim(text.substr(gap));
        if (key == "community")
            community(value);
        else if (key == "device")
            device(value);
        else if (key == "cache")
            cache(value);
        else
            skip("unknown key '%s'", key.c_str());
    }

    TamrikSettings settings;

  private:
    __attribute__((format(printf, 2, 3))) void skip(const char *why, ...)
    {
        va_list args;
        va_start(args, why);
        // The first pass only measures the text and the second writes it. The argument list is
        // started again in between because vsnprintf uses it up.
        const int n = vsnprintf(nullptr, 0, why, args);
        va_end(args);
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        va_start(args, why);
        vsnprintf(&text[0], text.size() + 1, why, args);
        va_end(args);
        DBG_INFO("%s:%d: %s; line skipped\n", source_.c_str(), number_, text.c_str());
    }

    // The community is not written to the log: it is the printers' password.
    void community(const std::string &value)
    {
        // Lines count from 1, so 0 means that none is set yet. A rejected community leaves it at
        // 0, and a later line can still supply one.
        if (community_line_ != 0)
            skip("the community is set on line %d already", community_line_);
        else if (value.empty())
            skip("community without a value");
        else if (value.size() > SNMP_COMMUNITY_MAX)
            skip("community of %zu characters (at most %d)", value.size(), SNMP_COMMUNITY_MAX);
        else {
            settings.community = value;
            community_line_ = number_;
        }
    }

    void cache(const std::string &value)
    {
        if (cache_line_ != 0)
            skip("the cache is set on line %d already", cache_line_);
        else if (value != "on" && value != "off")
            skip("cache '%s' is neither on nor off", value.c_str());
        else {
            settings.cache = value == "on";
            cache_line_ = number_;
        }
    }

    void device(const std::string &value)
    {
        static const char kScheme[] = "socket://";
        in_addr address{};
        if (value.compare(0, sizeof kScheme - 1, kScheme) != 0) {
            skip("device '%s' is not socket://ADDRESS (USB scanners are found by themselves)",
                 value.c_str());
            return;
        }
        const std::string host = value.substr(sizeof kScheme - 1);
        // inet_pton takes only the full four-part form, so host names and a port after the address
        // are refused.
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            skip("device '%s' does not name a dotted IPv4 address", value.c_str());
            return;
        }
        // The address macros compare in host byte order, hence the ntohl.
        const uint32_t a = ntohl(address.s_addr);
        if (a == INADDR_ANY || a == INADDR_BROADCAST || IN_MULTICAST(a) || IN_BADCLASS(a)) {
            skip("device '%s' is not the address of one host", value.c_str());
            return;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        for (size_t i = 0; i < settings.devices.size(); ++i) {
            if (settings.devices[i] == text) {
                skip("device '%s' is named on line %d already", value.c_str(), device_lines_[i]);
                return;
            }
        }
        settings.devices.emplace_back(text);
        // Entry i is the line of settings.devices[i], so the two lists must grow together.
        device_lines_.push_back(number_);
    }

    const std::string &source_;
    int number_ = 0;
    int community_line_ = 0;
    int cache_line_ = 0;
    std::vector<int> device_lines_;
};

} // namespace

std::string TamrikConfigPath()
{
    std::string path, text;
    find_config(&path, &text);
    return path;
}

TamrikSettings TamrikParseSettings(const std::string &text, const std::string &source)
{
    Reader reader(source);
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // Blank and comment lines are counted too, so the logged numbers match the file.
        reader.line(++number, text.substr(at, end - at));
        at = end + 1;
    }
    return std::move(reader.settings);
}

TamrikSettings TamrikReadSettings()
{
    std::string path, text;
    if (!find_config(&path, &text))
        return TamrikSettings();
    return TamrikParseSettings(text, path);
}
