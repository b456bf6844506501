#include "common/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "common/debugtool.h"
#include "common/snmp_lite.h"

#ifndef TAMRIK_SANE_CONFDIR
#define TAMRIK_SANE_CONFDIR "/etc/sane.d"
#endif

namespace
{

struct FileCloser {
    void operator()(FILE *f) const
    {
        fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::vector<std::string> config_folders()
{
    std::vector<std::string> folders;
    if (const char *env = getenv("SANE_CONFIG_DIR")) {
        std::string list = env;
        size_t start = 0;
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

File open_config(std::string *path)
{
    for (const std::string &folder : config_folders()) {
        std::string candidate = folder + "/" TAMRIK_CONFIG_FILE;
        File f(fopen(candidate.c_str(), "re"));
        if (f) {
            if (path != nullptr)
                *path = candidate;
            return f;
        }
    }
    return File();
}

const char kBlanks[] = " \t\r\n";

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(kBlanks);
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
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            skip("device '%s' does not name a dotted IPv4 address", value.c_str());
            return;
        }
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
    std::string path;
    open_config(&path);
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
        reader.line(++number, text.substr(at, end - at));
        at = end + 1;
    }
    return std::move(reader.settings);
}

TamrikSettings TamrikReadSettings()
{
    std::string path;
    File f = open_config(&path);
    if (!f)
        return TamrikSettings();
    std::string text;
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, f.get())) > 0;)
        text.append(block, n);
    if (ferror(f.get()))
        DBG_INFO("%s: read error; using what was read\n", path.c_str());
    return TamrikParseSettings(text, path);
}
