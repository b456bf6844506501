/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/line_art.h"

#include <string.h>

#include "image/threshold.h"

// A group of eight pixels is handled as one 64-bit word, pixel i in byte i.
// Most groups of a page are all paper or all ink, which the rule decides
// without a draw; only a group with a grey in the dithered band looks up
// each pixel and takes its draws.

namespace imageproc
{

namespace
{

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x80 * kOnes;
constexpr uint64_t kLow7 = 0x7f * kOnes;
// Added to the low seven bits of a grey of 128 or more, this carries into
// bit 7 exactly from kAlwaysWhiteFrom on (and never out of the byte).
constexpr uint64_t kWhiteCarry = (256 - kAlwaysWhiteFrom) * kOnes;
static_assert(kAlwaysBlackBelow == 128 && kAlwaysWhiteFrom > 128,
              "the shortcuts test bit 7 of a grey");

// The page's generator: its draws for group k are the eight bytes of the
// output of SplitMix64 at step k + 1, each byte's low seven bits a draw of
// 0..127. It depends on the group's place alone, so that a group's draws do
// not depend on which groups before it needed theirs.
constexpr uint64_t kSeed = 0x74616d72696b2d31u;

uint64_t draws(uint64_t group)
{
    uint64_t z = kSeed + (group + 1) * 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

uint64_t load(const uint8_t *p, size_t n)
{
    uint64_t word = ~uint64_t(0); // white where no pixel is
    for (size_t i = 0; i < n; ++i)
        word = (word & ~(uint64_t(0xff) << (8 * i))) | uint64_t(p[i]) << (8 * i);
    return word;
}

uint64_t load8(const uint8_t *p)
{
    uint64_t word;
    memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

uint8_t pack(uint64_t grey, uint64_t group)
{
    if ((grey & kHigh) == 0)
        return 0xff;
    if ((grey & ((grey & kLow7) + kWhiteCarry) & kHigh) == kHigh)
        return 0;
    const uint8_t *from = BlackFromDraw();
    uint64_t first = 0;
    for (unsigned int i = 0; i < 8; ++i)
        first |= uint64_t(from[(grey >> (8 * i)) & 0xff]) << (8 * i);
    // Bit 7 of a byte stays set where its draw is at least its first black
    // draw; a byte never borrows from the next, as 128 + draw >= first.
    const uint64_t black = (((draws(group) & kLow7) | kHigh) - first) & kHigh;
    // Gathers bit 7 of byte i into bit 7 - i of the top byte.
    return static_cast<uint8_t>(((black >> 7) * 0x8040201008040201u) >> 56);
}

} // namespace

void LineArtPacker::PackLine(const uint8_t *gray, size_t pixels, uint8_t *out)
{
    const size_t whole = pixels / 8;
    uint64_t group = groups_;
    for (size_t k = 0; k < whole; ++k)
        out[k] = pack(load8(gray + 8 * k), group++);
    if (pixels % 8 != 0)
        out[whole] = pack(load(gray + 8 * whole, pixels % 8), group++);
    groups_ = group;
}

} // namespace imageproc
