/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The vector helpers are always inlined, so the calling convention for wide
// vectors that the compilers warn about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "image/scale_passes.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "image/scale_pass_loops.h"
#if defined(__x86_64__) || defined(__i386__)
#include "image/scale_passes_avx2.h"
#endif

namespace imageproc
{

namespace
{

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint8_t v8u8 __attribute__((vector_size(8)));
typedef uint8_t v16u8 __attribute__((vector_size(16)));

// Eight lanes in the compiler's portable vectors, which it maps onto what
// the processor has (two SSE2 registers on x86-64).
struct PortableLanes {
    typedef v8f Acc;
    typedef v8f Weight;

    static TAMRIK_INLINE Acc zero()
    {
        return Acc{};
    }
    static TAMRIK_INLINE Weight weight(float w)
    {
        return Weight{w, w, w, w, w, w, w, w};
    }
    static TAMRIK_INLINE Acc madd(const Acc &acc, const Weight &w, const Acc &x)
    {
        return acc + w * x;
    }
    static TAMRIK_INLINE Acc load(const float *p)
    {
        Acc v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    static TAMRIK_INLINE void put(float *p, const Acc &x)
    {
        memcpy(p, &x, sizeof x);
    }
    static TAMRIK_INLINE v8u8 load8(const uint8_t *p)
    {
        v8u8 v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    static TAMRIK_INLINE Acc to_float(v8u8 v)
    {
        return __builtin_convertvector(__builtin_convertvector(v, v8i), v8f);
    }
    static TAMRIK_INLINE Acc widen(const uint8_t *p)
    {
        return to_float(load8(p));
    }
    // sum + 0.5, moved up by the margin and kept within 0.5..255.5, where
    // its whole part is the sample; a lane is unsure where its fraction is
    // below twice the margin, that is where sum + 0.5 lies within the
    // margin of a whole number.
    static TAMRIK_INLINE unsigned int store(uint8_t *p, const Acc &sum, float margin)
    {
        Acc t = sum + (0.5f + margin);
        t = t < 0.5f ? Acc{} + 0.5f : t;
        t = t > 255.5f ? Acc{} + 255.5f : t;
        const v8i whole = __builtin_convertvector(t, v8i);
        const v8i unsure = t - __builtin_convertvector(whole, v8f) < 2.0f * margin;
        const v8u8 bytes = __builtin_convertvector(whole, v8u8);
        memcpy(p, &bytes, sizeof bytes);
        unsigned int mask = 0;
        for (unsigned int r = 0; r < kLanes; ++r)
            mask |= (unsigned int)(unsure[r] & 1) << r;
        return mask;
    }

    // Turns 8 x 8 bytes on their side: out[k][r] = in[r][k]. Three rounds of
    // interleaving: bytes of rows 2i and 2i + 1 (a[i] holds each column's
    // pair of those rows), then such pairs of a[2i] and a[2i + 1] (b holds
    // each column's four rows), then the halves of b[i] and b[i + 2], which
    // leaves each column's eight bytes in one half of a 16-byte vector.
    static TAMRIK_INLINE void turn(const v8u8 in[8], v8u8 out[8])
    {
        v16u8 a[4], b[4];
        for (int i = 0; i < 4; ++i)
            a[i] = __builtin_shufflevector(in[2 * i], in[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11, 4,
                                           12, 5, 13, 6, 14, 7, 15);
        for (int i = 0; i < 2; ++i) {
            b[2 * i] = __builtin_shufflevector(a[2 * i], a[2 * i + 1], 0, 1, 16, 17, 2, 3, 18, 19,
                                               4, 5, 20, 21, 6, 7, 22, 23);
            b[2 * i + 1] = __builtin_shufflevector(a[2 * i], a[2 * i + 1], 8, 9, 24, 25, 10, 11, 26,
                                                   27, 12, 13, 28, 29, 14, 15, 30, 31);
        }
        for (int i = 0; i < 2; ++i) {
            const v16u8 lo = __builtin_shufflevector(b[i], b[i + 2], 0, 1, 2, 3, 16, 17, 18, 19, 4,
                                                     5, 6, 7, 20, 21, 22, 23);
            const v16u8 hi = __builtin_shufflevector(b[i], b[i + 2], 8, 9, 10, 11, 24, 25, 26, 27,
                                                     12, 13, 14, 15, 28, 29, 30, 31);
            out[4 * i + 0] = __builtin_shufflevector(lo, lo, 0, 1, 2, 3, 4, 5, 6, 7);
            out[4 * i + 1] = __builtin_shufflevector(lo, lo, 8, 9, 10, 11, 12, 13, 14, 15);
            out[4 * i + 2] = __builtin_shufflevector(hi, hi, 0, 1, 2, 3, 4, 5, 6, 7);
            out[4 * i + 3] = __builtin_shufflevector(hi, hi, 8, 9, 10, 11, 12, 13, 14, 15);
        }
    }

    static TAMRIK_INLINE void turn_in(const uint8_t *const rows[8], size_t at, float *cols)
    {
        v8u8 block[8], turned[8];
        for (unsigned int r = 0; r < 8; ++r)
            block[r] = load8(rows[r] + at);
        turn(block, turned);
        for (unsigned int j = 0; j < 8; ++j)
            put(cols + 8 * j, to_float(turned[j]));
    }

    static TAMRIK_INLINE void turn_out(const uint8_t *res, uint8_t *const rows[8], size_t at,
                                       unsigned int n)
    {
        v8u8 block[8], turned[8];
        for (unsigned int j = 0; j < 8; ++j)
            block[j] = load8(res + 8 * j);
        turn(block, turned);
        for (unsigned int r = 0; r < n; ++r)
            memcpy(rows[r] + at, &turned[r], 8);
    }
};

#if defined(__x86_64__) || defined(__i386__)
bool have_avx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
bool have_avx2()
{
    return false;
}
void HorizontalStripsAvx2(const HorizontalJob &, unsigned int, unsigned int, float *, uint8_t *) {}
void VerticalRowsAvx2(const VerticalJob &, unsigned int, unsigned int) {}
#endif

} // namespace

HorizontalJob MakeHorizontalJob(const WeightsTable &table, const void *src, unsigned int height,
                                unsigned int src_width, unsigned int channels, void *dst,
                                unsigned int dst_width)
{
    const unsigned int window = table.window();
    HorizontalJob job = {table.records(),
                         table.quick(),
                         static_cast<const uint8_t *>(src),
                         static_cast<uint8_t *>(dst),
                         height,
                         src_width,
                         dst_width,
                         channels,
                         0,
                         0};
    // A chunk of destination pixels whose source columns fill about 2048
    // vectors (128 KiB), so that they stay in the cache while in use.
    const double ratio = double(src_width) / double(dst_width);
    const double per_pixel = std::max(1.0, ratio);
    job.chunk = (unsigned int)std::max(
        8.0, std::min(double(dst_width), (512.0 / channels - window) / per_pixel));
    for (unsigned int x0 = 0; x0 < dst_width; x0 += job.chunk) {
        const unsigned int x1 = std::min(dst_width, x0 + job.chunk);
        unsigned int left, right;
        source_window(job, x0, x1, left, right);
        job.span = std::max(job.span, right - left);
    }
    return job;
}

StripScratch::StripScratch(const HorizontalJob &job)
{
    // The source columns of a chunk (a vector of eight floats each) and its
    // results (eight bytes each).
    constexpr size_t kColumn = kLanes * sizeof(float);
    const size_t columns = std::max<size_t>(1, size_t(job.span) * job.channels);
    cols_ = static_cast<float *>(aligned_alloc(kColumn, columns * kColumn));
    res_ = static_cast<uint8_t *>(malloc(size_t(job.chunk) * job.channels * kLanes));
}

StripScratch::~StripScratch()
{
    free(cols_);
    free(res_);
}

void HorizontalStripsWith(const HorizontalJob &job, unsigned int first, unsigned int end,
                          bool portable, StripScratch &scratch)
{
    if (!portable && have_avx2())
        HorizontalStripsAvx2(job, first, end, scratch.cols_, scratch.res_);
    else
        horizontal_strips<PortableLanes>(job, first, end, scratch.cols_, scratch.res_);
}

bool HorizontalStrips(const HorizontalJob &job, unsigned int first, unsigned int end, bool portable)
{
    // Scratch of one worker.
    StripScratch scratch(job);
    if (!scratch.ok())
        return false;
    HorizontalStripsWith(job, first, end, portable, scratch);
    return true;
}

void VerticalRows(const VerticalJob &job, unsigned int first, unsigned int end, bool portable)
{
    if (!portable && have_avx2())
        VerticalRowsAvx2(job, first, end);
    else
        vertical_rows<PortableLanes>(job, first, end);
}

} // namespace imageproc
