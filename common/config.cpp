#include "common/config.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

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
        File f(fopen(candidate.c_str(), "r"));
        if (f) {
            if (path != nullptr)
                *path = candidate;
            return f;
        }
    }
    return File();
}

std::string trim(const std::string &s)
{
    const char *blank = " \t\r\n";
    size_t a = s.find_first_not_of(blank);
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(blank);
    return s.substr(a, b - a + 1);
}

} // namespace

std::string TamrikConfigPath()
{
    std::string path;
    open_config(&path);
    return path;
}

bool TamrikConfigValue(const char *key, std::string &value)
{
    File f = open_config(nullptr);
    if (!f || key == nullptr)
        return false;
    const std::string wanted = key;
    std::string line;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = fgetc(f.get())) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        size_t gap = text.find_first_of(" \t");
        std::string name = text.substr(0, gap);
        if (name != wanted)
            continue;
        value = gap == std::string::npos ? std::string() : trim(text.substr(gap));
        return true;
    }
    return false;
}
