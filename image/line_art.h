/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Gray to line art, one bit per pixel, by the random-threshold rule of
// image/threshold.h: eight pixels to a byte, the leftmost in bit 7, black
// (1) where the pixel is below its threshold.
//
// The random part of each threshold comes from a generator of the page's
// own, not from rand(): the same for every page, so that one page gives the
// same bits in every process, whatever else the process draws, with the
// same distribution as CalcNewThreshold's draws.
#ifndef TAMRIK_IMAGE_LINE_ART_H
#define TAMRIK_IMAGE_LINE_ART_H

#include <stddef.h>
#include <stdint.h>

namespace imageproc
{

// Packs the lines of one page in order. Nothing is shared between packers.
class LineArtPacker
{
  public:
    // Packs `pixels` gray samples into (pixels + 7) / 8 bytes at `out`; the
    // bits past the last pixel are white (0). `out` may be `gray` itself or
    // lie before it: each byte is written after the pixels it packs are read.
    void PackLine(const uint8_t *gray, size_t pixels, uint8_t *out);

  private:
    // Groups of eight pixels packed since the page began: the place of the
    // next group's draws in the page's sequence.
    uint64_t groups_ = 0;
};

} // namespace imageproc

#endif
