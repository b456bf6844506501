/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Black-and-white conversion: the random-threshold table and the dither
 * matrices offered to callers. */
#ifndef TAMRIK_IMAGE_THRESHOLD_H
#define TAMRIK_IMAGE_THRESHOLD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Dithering strength per folded grey level, in percent of the random range.
 * All zero until InitThresholdTable runs. */
extern int m_lpRandomScale[128];
/* Ordered-dither and clustered-dot matrices offered to callers. */
extern unsigned int dither1[16][16];
extern unsigned int dither2[8][8];
extern unsigned int halftone[8][8];

void InitThresholdTable(void);
/* The threshold (127..255) for one pixel of grey value nDensity (0..255;
 * a value outside counts as the nearer end); a pixel is black when nDensity
 * is below it. Draws from rand(). */
int CalcNewThreshold(int nDensity);

#ifdef __cplusplus
}

#include <stdint.h>

namespace imageproc
{

// The threshold rule of CalcNewThreshold as a table over the draw: grey g
// is black for a draw r (0..127) of the random part when r is at least
// BlackFromDraw()[g], and never where that is 128. It holds the strengths
// InitThresholdTable fills in, whatever the exported table holds now.
const uint8_t *BlackFromDraw();
// Every grey below this is black whatever the draw.
constexpr int kAlwaysBlackBelow = 128;
// Every grey from this on is white whatever the draw.
constexpr int kAlwaysWhiteFrom = 191;

} // namespace imageproc
#endif

#endif
