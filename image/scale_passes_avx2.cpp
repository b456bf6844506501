/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The scaling passes built for AVX2. The file carries its target itself, so
// that it builds the same in every target that compiles it: the headers
// included before the pragma keep the baseline, everything defined after it
// (the lane type, the loops of scale_pass_loops.h, the two entry points) is
// built for AVX2 without FMA. Nothing here may be reached on a processor
// without AVX2, and nothing defined here may be shared with other files.
#include "image/scale_passes_avx2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "image/scale_pass_loops.h"

namespace imageproc
{
namespace
{

// Eight lanes in one register of eight floats.
struct Avx2Lanes {
    typedef __m256 Acc;
    typedef __m256 Weight;

    static TAMRIK_INLINE Acc zero()
    {
        return _mm256_setzero_ps();
    }
    static TAMRIK_INLINE Weight weight(float w)
    {
        return _mm256_set1_ps(w);
    }
    static TAMRIK_INLINE Acc madd(Acc acc, Weight w, Acc x)
    {
        return _mm256_add_ps(acc, _mm256_mul_ps(w, x));
    }
    static TAMRIK_INLINE Acc load(const float *p)
    {
        return _mm256_load_ps(p);
    }
    static TAMRIK_INLINE void put(float *p, Acc x)
    {
        _mm256_store_ps(p, x);
    }
    // The eight samples in bytes 0..7 of v as floats.
    static TAMRIK_INLINE __m256 widen8(__m128i v)
    {
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    }
    static TAMRIK_INLINE Acc widen(const uint8_t *p)
    {
        return widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    }
    // As the portable lanes' store: sum + 0.5, moved up by the margin and
    // kept within 0.5..255.5, has the sample for its whole part, and a lane
    // is unsure where its fraction is below twice the margin.
    static TAMRIK_INLINE unsigned int store(uint8_t *p, Acc sum, float margin)
    {
        __m256 t = _mm256_add_ps(sum, _mm256_set1_ps(0.5f + margin));
        t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(0.5f)), _mm256_set1_ps(255.5f));
        const __m256i whole = _mm256_cvttps_epi32(t);
        const __m256 fraction = _mm256_sub_ps(t, _mm256_cvtepi32_ps(whole));
        const __m128i words =
            _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(words, words));
        return (unsigned int)_mm256_movemask_ps(
            _mm256_cmp_ps(fraction, _mm256_set1_ps(2.0f * margin), _CMP_LT_OQ));
    }

    // 8 x 8 bytes turned on their side: in[r] holds row r in its low 8
    // bytes; out[m] holds column 2m in its low and column 2m + 1 in its high
    // 8 bytes. Interleaving bytes of row pairs, then 16-bit pairs of those,
    // then 32-bit quads gathers each column's eight bytes.
    static TAMRIK_INLINE void turn(const __m128i in[8], __m128i out[4])
    {
        const __m128i a0 = _mm_unpacklo_epi8(in[0], in[1]), a1 = _mm_unpacklo_epi8(in[2], in[3]);
        const __m128i a2 = _mm_unpacklo_epi8(in[4], in[5]), a3 = _mm_unpacklo_epi8(in[6], in[7]);
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        out[0] = _mm_unpacklo_epi32(b0, b2);
        out[1] = _mm_unpackhi_epi32(b0, b2);
        out[2] = _mm_unpacklo_epi32(b1, b3);
        out[3] = _mm_unpackhi_epi32(b1, b3);
    }

    static TAMRIK_INLINE void turn_in(const uint8_t *const rows[8], size_t at, float *cols)
    {
        __m128i block[8], turned[4];
#pragma GCC unroll 8
        for (unsigned int r = 0; r < 8; ++r)
            block[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[r] + at));
        turn(block, turned);
#pragma GCC unroll 4
        for (unsigned int m = 0; m < 4; ++m) {
            _mm256_store_ps(cols + 16 * m, widen8(turned[m]));
            _mm256_store_ps(cols + 16 * m + 8, widen8(_mm_srli_si128(turned[m], 8)));
        }
    }

    static TAMRIK_INLINE void turn_out(const uint8_t *res, uint8_t *const rows[8], size_t at,
                                       unsigned int n)
    {
        __m128i block[8], turned[4];
#pragma GCC unroll 8
        for (unsigned int j = 0; j < 8; ++j)
            block[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(res + 8 * j));
        turn(block, turned);
        if (n == 8) {
#pragma GCC unroll 4
            for (unsigned int m = 0; m < 4; ++m) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(rows[2 * m] + at), turned[m]);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(rows[2 * m + 1] + at),
                                 _mm_unpackhi_epi64(turned[m], turned[m]));
            }
            return;
        }
        for (unsigned int r = 0; r < n; ++r) {
            const __m128i pair = turned[r / 2];
            _mm_storel_epi64(reinterpret_cast<__m128i *>(rows[r] + at),
                             (r & 1) ? _mm_srli_si128(pair, 8) : pair);
        }
    }
};

} // namespace

void HorizontalStripsAvx2(const HorizontalJob &job, unsigned int first, unsigned int end,
                          float *cols, uint8_t *res)
{
    horizontal_strips<Avx2Lanes>(job, first, end, cols, res);
}

void VerticalRowsAvx2(const VerticalJob &job, unsigned int first, unsigned int end)
{
    vertical_rows<Avx2Lanes>(job, first, end);
}

} // namespace imageproc
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
