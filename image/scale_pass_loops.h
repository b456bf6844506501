/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The loops of the two scaling passes, written once for any vector form of
// eight lanes of floats. scale_passes.cpp builds them with the portable
// vectors, scale_passes_avx2.cpp with AVX2 registers; each source file gets
// its own copy (everything here has internal linkage), so that code built
// for AVX2 is never shared with the other.
//
// Each destination sample is sum_i w_i * s_i, accumulated in double from 0 in
// tap order, then rounded by (int)(sum + 0.5) and clamped to 0..255. The
// loops take the sum in single precision first, eight samples at a time in
// the lanes of one vector: the vertical pass takes eight neighbouring
// samples of a row, which share their weights; the horizontal pass takes the
// same sample of eight neighbouring rows, from a strip of rows turned on its
// side. The sum in single precision lies within the table's margin of the
// one in double (QuickWeights), so it rounds as that one does unless sum +
// 0.5 lies within the margin of a whole number; for such a lane the sample
// is taken again in double, in tap order, as the plain algorithm takes it.
// Lanes never mix, so the vector form and the thread count change no bit of
// the result, and neither does which lanes were taken again.
//
// A lane type L offers, all always inlined:
//   L::Acc                       eight floats
//   L::Weight                    one weight in every lane
//   L::zero()                    an Acc of zeros
//   L::weight(w)                 w in every lane
//   L::madd(acc, w, x)           acc + w * x, product and sum rounded apart
//   L::load(p)                   the eight floats at p (32-byte aligned)
//   L::put(p, acc)               the eight floats of acc at p (32-byte aligned)
//   L::widen(p)                  the eight samples at p as floats
//   L::store(p, acc, margin)     the eight sums rounded and clamped as samples
//                                at p; a mask of the lanes (bit r for lane r)
//                                whose sum + 0.5 lies within margin of a whole
//                                number in 1..255, which the store leaves
//                                to be taken again
//   L::turn_in(rows, at, cols)   bytes at..at+7 of rows[0..7] as eight column
//                                vectors: cols[8 k + r] = rows[r][at + k]
//   L::turn_out(res, rows, at, n) the reverse for results: rows[r][at + k] =
//                                res[8 k + r], for the first n rows
// This header uses nothing from the standard library's inline code, which
// would be shared between the two builds.
#ifndef TAMRIK_IMAGE_SCALE_PASS_LOOPS_H
#define TAMRIK_IMAGE_SCALE_PASS_LOOPS_H

#include <stddef.h>
#include <stdint.h>

#include "image/scale_jobs.h"

namespace imageproc
{
namespace
{

#define TAMRIK_INLINE inline __attribute__((always_inline))

constexpr unsigned int kLanes = kStripRows;

TAMRIK_INLINE unsigned int lesser(unsigned int a, unsigned int b)
{
    return a < b ? a : b;
}

TAMRIK_INLINE unsigned int greater(unsigned int a, unsigned int b)
{
    return a > b ? a : b;
}

TAMRIK_INLINE uint8_t to_sample(double sum)
{
    const int v = (int)(sum + 0.5);
    return (uint8_t)(v > 255 ? 255 : v < 0 ? 0 : v);
}

// The source columns [left, right) that destination pixels [x0, x1) read.
TAMRIK_INLINE void source_window(const HorizontalJob &job, unsigned int x0, unsigned int x1,
                                 unsigned int &left, unsigned int &right)
{
    left = job.table[x0].Left;
    right = job.table[x0].Right;
    for (unsigned int x = x0 + 1; x < x1; ++x) {
        left = lesser(left, job.table[x].Left);
        right = greater(right, job.table[x].Right);
    }
}

// Sample `ch` of the destination pixel of `row` that `c` weighs, in double,
// as the plain algorithm takes it.
template <unsigned CH>
TAMRIK_INLINE uint8_t across_exactly(const Contribution &c, const uint8_t *row, unsigned int ch)
{
    double sum = 0.0;
    for (unsigned int i = 0; i < c.Right - c.Left; ++i)
        sum += c.Weights[i] * row[(c.Left + i) * CH + ch];
    return to_sample(sum);
}

// Rows [y, y + 8) of the horizontal pass; rows at or past the end of the
// page are read as copies of the last row and not stored. `cols` holds the
// source columns of a chunk (8 floats each, 32-byte aligned), `res` the
// results of a chunk (8 bytes each).
//
// Data movement, chunk by chunk of destination pixels: the source columns
// the chunk reads are taken from the eight rows 8 bytes at a time (an 8 x 8
// block of bytes, one row per vector) and turned so that vector k holds
// sample k of every row; widened to floats they are the column vectors,
// lane r from row r. A destination sample is then a weighted sum of whole
// column vectors, eight rows at once, and its eight bytes (one per row) go
// back the same way: eight result vectors turned again are eight
// neighbouring bytes of each row, stored with one write per row.
template <class L, unsigned CH>
TAMRIK_INLINE void horizontal_strip(const HorizontalJob &job, unsigned int y, float *cols,
                                    uint8_t *res)
{
    const size_t src_pitch = size_t(job.src_width) * CH;
    const size_t dst_pitch = size_t(job.dst_width) * CH;
    const unsigned int rows = lesser(kLanes, job.height - y);
    const uint8_t *in[kLanes];
    uint8_t *out[kLanes];
    for (unsigned int r = 0; r < kLanes; ++r) {
        const unsigned int row = y + lesser(r, rows - 1);
        in[r] = job.src + row * src_pitch;
        out[r] = job.dst + row * dst_pitch;
    }

    for (unsigned int x0 = 0; x0 < job.dst_width; x0 += job.chunk) {
        const unsigned int x1 = lesser(job.dst_width, x0 + job.chunk);
        unsigned int left, right;
        source_window(job, x0, x1, left, right);

        // Source columns [left, right) of the eight rows, on their side.
        const size_t first = size_t(left) * CH, count = size_t(right - left) * CH;
        size_t k = 0;
        for (; k + kLanes <= count; k += kLanes)
            L::turn_in(in, first + k, cols + k * kLanes);
        for (; k < count; ++k)
            for (unsigned int r = 0; r < kLanes; ++r)
                cols[k * kLanes + r] = in[r][first + k];

        for (unsigned int x = x0; x < x1; ++x) {
            const Contribution &c = job.table[x];
            const float *weights = job.quick.weights + size_t(x) * job.quick.window;
            const unsigned int n = c.Right - c.Left;
            const float *s = cols + size_t(c.Left - left) * CH * kLanes;
            typename L::Acc acc[CH];
#pragma GCC unroll 3
            for (unsigned int ch = 0; ch < CH; ++ch)
                acc[ch] = L::zero();
            for (unsigned int i = 0; i < n; ++i) {
                const typename L::Weight w = L::weight(weights[i]);
                const float *t = s + size_t(i) * CH * kLanes;
#pragma GCC unroll 3
                for (unsigned int ch = 0; ch < CH; ++ch)
                    acc[ch] = L::madd(acc[ch], w, L::load(t + ch * kLanes));
            }
#pragma GCC unroll 3
            for (unsigned int ch = 0; ch < CH; ++ch) {
                uint8_t *samples = res + ((x - x0) * CH + ch) * kLanes;
                for (unsigned int unsure = L::store(samples, acc[ch], job.quick.margin); unsure;
                     unsure &= unsure - 1) {
                    const unsigned int r = __builtin_ctz(unsure);
                    samples[r] = across_exactly<CH>(c, in[r], ch);
                }
            }
        }

        // Back on the rows.
        const size_t dfirst = size_t(x0) * CH, dcount = size_t(x1 - x0) * CH;
        k = 0;
        for (; k + kLanes <= dcount; k += kLanes)
            L::turn_out(res + k * kLanes, out, dfirst + k, rows);
        for (; k < dcount; ++k)
            for (unsigned int r = 0; r < rows; ++r)
                out[r][dfirst + k] = res[k * kLanes + r];
    }
}

template <class L>
TAMRIK_INLINE void horizontal_strips(const HorizontalJob &job, unsigned int first, unsigned int end,
                                     float *cols, uint8_t *res)
{
    for (unsigned int s = first; s < end; ++s) {
        if (job.channels == 3)
            horizontal_strip<L, 3>(job, s * kLanes, cols, res);
        else
            horizontal_strip<L, 1>(job, s * kLanes, cols, res);
    }
}

// Destination rows of the vertical pass are computed in groups that read
// few source rows between them: per block of columns, each of those rows is
// widened once into `wide` and then read by every row of the group, rather
// than widened again for each destination row it counts in.
constexpr unsigned int kGroupRows = 8;      // destination rows in a group
constexpr unsigned int kGroupSpan = 64;     // source rows a group may read
constexpr unsigned int kBlock = 4 * kLanes; // columns in a block

TAMRIK_INLINE const uint8_t *source_row(const VerticalJob &job, unsigned int row)
{
    return job.rows ? job.rows[row - job.first_row] : job.src + row * job.pitch;
}

// Column j of destination row y in double, as the plain algorithm takes it.
TAMRIK_INLINE uint8_t down_exactly(const VerticalJob &job, unsigned int y, size_t j)
{
    const Contribution &c = job.table[y];
    double sum = 0.0;
    for (unsigned int i = 0; i < c.Right - c.Left; ++i)
        sum += c.Weights[i] * source_row(job, c.Left + i)[j];
    return to_sample(sum);
}

// Stores eight sums of destination row y at column j, and takes again the
// lanes the store leaves.
template <class L>
TAMRIK_INLINE void store_down(const VerticalJob &job, unsigned int y, size_t j, typename L::Acc acc)
{
    uint8_t *d = job.dst + y * job.pitch + j;
    for (unsigned int unsure = L::store(d, acc, job.quick.margin); unsure; unsure &= unsure - 1) {
        const unsigned int lane = __builtin_ctz(unsure);
        d[lane] = down_exactly(job, y, j + lane);
    }
}

// Columns [j, j + vectors * kLanes) of destination rows [y0, y1), whose
// source rows [left, right) fit in `wide`.
template <class L, unsigned vectors>
TAMRIK_INLINE void vertical_block(const VerticalJob &job, unsigned int y0, unsigned int y1,
                                  unsigned int left, unsigned int right, size_t j, float *wide)
{
    for (unsigned int r = left; r < right; ++r) {
        const uint8_t *row = source_row(job, r) + j;
#pragma GCC unroll 4
        for (unsigned int k = 0; k < vectors; ++k)
            L::put(wide + (r - left) * kBlock + k * kLanes, L::widen(row + k * kLanes));
    }
    for (unsigned int y = y0; y < y1; ++y) {
        const Contribution &c = job.table[y];
        const float *weights = job.quick.weights + size_t(y) * job.quick.window;
        const float *s = wide + (c.Left - left) * kBlock;
        typename L::Acc acc[vectors];
#pragma GCC unroll 4
        for (unsigned int k = 0; k < vectors; ++k)
            acc[k] = L::zero();
        for (unsigned int i = 0; i < c.Right - c.Left; ++i) {
            const typename L::Weight w = L::weight(weights[i]);
#pragma GCC unroll 4
            for (unsigned int k = 0; k < vectors; ++k)
                acc[k] = L::madd(acc[k], w, L::load(s + i * kBlock + k * kLanes));
        }
#pragma GCC unroll 4
        for (unsigned int k = 0; k < vectors; ++k)
            store_down<L>(job, y, j + k * kLanes, acc[k]);
    }
}

// Destination rows [y0, y1) as a group: the columns in blocks and single
// vectors, the last few sample by sample.
template <class L>
TAMRIK_INLINE void vertical_group(const VerticalJob &job, unsigned int y0, unsigned int y1,
                                  unsigned int left, unsigned int right, float *wide)
{
    size_t j = 0;
    for (; j + kBlock <= job.pitch; j += kBlock)
        vertical_block<L, 4>(job, y0, y1, left, right, j, wide);
    for (; j + kLanes <= job.pitch; j += kLanes)
        vertical_block<L, 1>(job, y0, y1, left, right, j, wide);
    for (; j < job.pitch; ++j)
        for (unsigned int y = y0; y < y1; ++y)
            job.dst[y * job.pitch + j] = down_exactly(job, y, j);
}

// Destination row y alone, for a row that reads more source rows than a
// group may: each vector of samples widened from the source rows as it is
// needed.
template <class L> TAMRIK_INLINE void vertical_row(const VerticalJob &job, unsigned int y)
{
    const Contribution &c = job.table[y];
    const float *weights = job.quick.weights + size_t(y) * job.quick.window;
    size_t j = 0;
    for (; j + kLanes <= job.pitch; j += kLanes) {
        typename L::Acc acc = L::zero();
        for (unsigned int i = 0; i < c.Right - c.Left; ++i)
            acc = L::madd(acc, L::weight(weights[i]), L::widen(source_row(job, c.Left + i) + j));
        store_down<L>(job, y, j, acc);
    }
    for (; j < job.pitch; ++j)
        job.dst[y * job.pitch + j] = down_exactly(job, y, j);
}

// Destination rows [first, end) of the vertical pass, in groups.
template <class L>
TAMRIK_INLINE void vertical_rows(const VerticalJob &job, unsigned int first, unsigned int end)
{
    alignas(32) float wide[kGroupSpan * kBlock];
    unsigned int y0 = first;
    while (y0 < end) {
        const unsigned int left = job.table[y0].Left;
        unsigned int y1 = y0, right = left;
        while (y1 < end && y1 - y0 < kGroupRows && job.table[y1].Right - left <= kGroupSpan)
            right = greater(right, job.table[y1++].Right);
        if (y1 == y0) {
            vertical_row<L>(job, y0++);
            continue;
        }
        vertical_group<L>(job, y0, y1, left, right, wide);
        y0 = y1;
    }
}

} // namespace
} // namespace imageproc

#endif
