// Byte strings for wire tests: written as hex text, joined, printed.
#ifndef TAMRIK_TESTS_SIM_BYTES_H
#define TAMRIK_TESTS_SIM_BYTES_H

#include <stdio.h>

#include <initializer_list>
#include <string>

#include "tools/sim/device_model.h"

using tamrik_sim::Bytes;

inline Bytes hex(const char *text)
{
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string dump(const Bytes &b)
{
    std::string out;
    char tmp[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(tmp, sizeof tmp, "%02X", b[i]);
        if (i != 0)
            out += ' ';
        out += tmp;
    }
    return out;
}

#endif
