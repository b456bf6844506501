/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/threshold.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// clang-format off
// Dithering strength for grey levels i and 255 - i.
constexpr int kRandomScale[128] = {
    0,   0,   1,   2,   3,   3,   4,   5,   6,   6,   7,   8,   9,   9,   10,  11,
    12,  12,  13,  14,  15,  15,  16,  17,  18,  18,  19,  20,  21,  21,  22,  23,
    24,  24,  25,  26,  27,  27,  28,  29,  30,  31,  32,  33,  34,  34,  35,  36,
    37,  38,  38,  39,  40,  41,  42,  42,  43,  44,  45,  46,  46,  47,  48,  49,
    50,  53,  56,  59,  62,  65,  68,  71,  75,  78,  81,  84,  87,  90,  93,  96,
    100, 100, 100, 100, 100, 100, 91,  83,  75,  66,  58,  50,  41,  33,  25,  17,
    21,  26,  31,  35,  40,  45,  50,  54,  58,  62,  66,  70,  71,  73,  75,  77,
    79,  80,  81,  83,  84,  86,  87,  88,  90,  91,  93,  94,  95,  97,  98,  100,
};
// clang-format on

// The first draw that makes grey g black under CalcNewThreshold's rule with
// the strengths above, or 128 for none.
constexpr int first_black_draw(int g)
{
    const int folded = g <= 127 ? g : 255 - g;
    const int scale = kRandomScale[folded];
    for (int r = 0; r < 128; ++r) {
        const int threshold = scale == 0 ? 127 : 128 + (r * scale) / 100;
        if (g < threshold)
            return r;
    }
    return 128;
}

struct DrawTable {
    uint8_t from[256];
};

constexpr DrawTable make_draw_table()
{
    DrawTable t{};
    for (int g = 0; g < 256; ++g)
        t.from[g] = static_cast<uint8_t>(first_black_draw(g));
    return t;
}

constexpr DrawTable kBlackFromDraw = make_draw_table();

// The bands the packer's shortcuts rely on.
constexpr bool bands_hold()
{
    for (int g = 0; g < 256; ++g) {
        if (g < imageproc::kAlwaysBlackBelow && kBlackFromDraw.from[g] != 0)
            return false;
        if (g >= imageproc::kAlwaysWhiteFrom && kBlackFromDraw.from[g] != 128)
            return false;
    }
    return kBlackFromDraw.from[imageproc::kAlwaysWhiteFrom - 1] != 128;
}
static_assert(bands_hold(), "the always-black and always-white bands of the threshold rule");

} // namespace

const uint8_t *imageproc::BlackFromDraw()
{
    return kBlackFromDraw.from;
}

extern "C" {

int m_lpRandomScale[128];

// clang-format off
// Bayer matrices: D(2n)[i][j] = 4 D(n)[i mod n][j mod n] + D(2)[i / n][j / n].
unsigned int dither1[16][16] = {
    {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170},
    {192, 64, 224, 96, 200, 72, 232, 104, 194, 66, 226, 98, 202, 74, 234, 106},
    {48, 176, 16, 144, 56, 184, 24, 152, 50, 178, 18, 146, 58, 186, 26, 154},
    {240, 112, 208, 80, 248, 120, 216, 88, 242, 114, 210, 82, 250, 122, 218, 90},
    {12, 140, 44, 172, 4, 132, 36, 164, 14, 142, 46, 174, 6, 134, 38, 166},
    {204, 76, 236, 108, 196, 68, 228, 100, 206, 78, 238, 110, 198, 70, 230, 102},
    {60, 188, 28, 156, 52, 180, 20, 148, 62, 190, 30, 158, 54, 182, 22, 150},
    {252, 124, 220, 92, 244, 116, 212, 84, 254, 126, 222, 94, 246, 118, 214, 86},
    {3, 131, 35, 163, 11, 139, 43, 171, 1, 129, 33, 161, 9, 137, 41, 169},
    {195, 67, 227, 99, 203, 75, 235, 107, 193, 65, 225, 97, 201, 73, 233, 105},
    {51, 179, 19, 147, 59, 187, 27, 155, 49, 177, 17, 145, 57, 185, 25, 153},
    {243, 115, 211, 83, 251, 123, 219, 91, 241, 113, 209, 81, 249, 121, 217, 89},
    {15, 143, 47, 175, 7, 135, 39, 167, 13, 141, 45, 173, 5, 133, 37, 165},
    {207, 79, 239, 111, 199, 71, 231, 103, 205, 77, 237, 109, 197, 69, 229, 101},
    {63, 191, 31, 159, 55, 183, 23, 151, 61, 189, 29, 157, 53, 181, 21, 149},
    {255, 127, 223, 95, 247, 119, 215, 87, 253, 125, 221, 93, 245, 117, 213, 85},
};

unsigned int dither2[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
};

unsigned int halftone[8][8] = {
    {0, 53, 42, 26, 27, 43, 54, 61},
    {60, 41, 25, 14, 15, 28, 44, 55},
    {52, 40, 13, 5, 6, 16, 29, 45},
    {39, 24, 12, 1, 2, 7, 17, 30},
    {38, 23, 11, 4, 3, 8, 18, 31},
    {51, 37, 22, 10, 9, 19, 32, 41},
    {59, 50, 36, 21, 20, 33, 47, 56},
    {63, 58, 49, 35, 34, 48, 57, 62},
};
// clang-format on

void InitThresholdTable(void)
{
    memcpy(m_lpRandomScale, kRandomScale, sizeof m_lpRandomScale);
}

int CalcNewThreshold(int nDensity)
{
    // Host programs may pass any int; the table has room for 0..255 only.
    nDensity = nDensity < 0 ? 0 : nDensity > 255 ? 255 : nDensity;
    const int folded = nDensity <= 127 ? nDensity : 255 - nDensity;
    const int scale = m_lpRandomScale[folded];
    if (scale == 0)
        return 127;
    const int r = rand() % 128;
    return 128 + (r * scale) / 100;
}

} // extern "C"