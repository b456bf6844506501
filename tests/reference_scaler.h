/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The page scaler written the plain way, one destination sample at a time in
// the order the algorithm is described: the yardstick that the fast passes
// of the backend must match bit for bit. Compile with -ffp-contract=off.
#ifndef TAMRIK_TESTS_REFERENCE_SCALER_H
#define TAMRIK_TESTS_REFERENCE_SCALER_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "image/resampling.h"

namespace reference
{

// Each destination pixel is the weighted sum of the source pixels from left up to, but not
// including, right, taken for each channel by itself. With a channel count other than 1 or 3, dst
// is left as it was.
inline void horizontal(FilterFunc filter, const uint8_t *src, unsigned int height,
                       unsigned int src_width, unsigned int channels, uint8_t *dst,
                       unsigned int dst_width)
{
    WeightsTableHandle t = WeightsTableInit(filter, dst_width, src_width);
    if (channels == 1 || channels == 3) {
        for (unsigned int y = 0; y < height; ++y) {
            // The cast comes first so that the whole product is computed in size_t and does not
            // wrap at 32 bits on large pages.
            const uint8_t *s = src + size_t(y) * src_width * channels;
            uint8_t *d = dst + size_t(y) * dst_width * channels;
            for (unsigned int x = 0; x < dst_width; ++x) {
                const unsigned int left = WeightsTableGetLeftBoundary(t, x);
                const unsigned int right = WeightsTableGetRightBoundary(t, x);
                for (unsigned int c = 0; c < channels; ++c) {
                    // Summed in double and in ascending order: another order can round differently
                    // and break the bit-for-bit match.
                    double sum = 0;
                    for (unsigned int i = 0; i < right - left; ++i)
                        sum += WeightsTableGetWeight(t, x, i) * s[(left + i) * channels + c];
                    // Adding 0.5 and truncating rounds to nearest. The clamp is needed because
                    // filters with negative weights overshoot: 260.7 becomes 261 and then 255, and
                    // -3.2 becomes -2 and then 0.
                    d[x * channels + c] = (uint8_t)clamp((int)(sum + 0.5), 0, 255);
                }
            }
        }
    }
    WeightsTableRelease(t);
}

inline void vertical(FilterFunc filter, const uint8_t *src, unsigned int width,
                     unsigned int src_height, unsigned int channels, uint8_t *dst,
                     unsigned int dst_height)
{
    WeightsTableHandle t = WeightsTableInit(filter, dst_height, src_height);
    // One pitch serves both images, as this pass changes the number of rows and not their width.
    const size_t pitch = size_t(width) * channels;
    if (channels == 1 || channels == 3) {
        for (unsigned int x = 0; x < width; ++x) {
            for (unsigned int y = 0; y < dst_height; ++y) {
                const unsigned int top = WeightsTableGetLeftBoundary(t, y);
                const unsigned int bottom = WeightsTableGetRightBoundary(t, y);
                for (unsigned int c = 0; c < channels; ++c) {
                    double sum = 0;
                    for (unsigned int i = 0; i < bottom - top; ++i)
                        sum += WeightsTableGetWeight(t, y, i) *
                               src[(top + i) * pitch + x * channels + c];
                    dst[y * pitch + x * channels + c] = (uint8_t)clamp((int)(sum + 0.5), 0, 255);
                }
            }
        }
    }
    WeightsTableRelease(t);
}

// The kernel and the passes by the comparison of the sizes.
inline void scale(const uint8_t *src, unsigned int sw, unsigned int sh, unsigned int channels,
                  uint8_t *dst, unsigned int dw, unsigned int dh)
{
    // The width alone picks the kernel: Lanczos for a wider page, bicubic otherwise, even if the
    // height grows.
    if (dw > sw) {
        if (dh == sh) {
            horizontal(Lanczos3Filter, src, sh, sw, channels, dst, dw);
        } else {
            // When widening, the rows are scaled first: 100x100 to 200x50 goes through 100x50. The
            // order matters because each pass rounds to 8 bits.
            std::vector<uint8_t> tmp(size_t(sw) * dh * channels);
            vertical(Lanczos3Filter, src, sw, sh, channels, tmp.data(), dh);
            horizontal(Lanczos3Filter, tmp.data(), dh, sw, channels, dst, dw);
        }
    } else if (dw == sw) {
        // With both sizes equal no pass runs and dst is not written.
        if (dh != sh)
            vertical(BicubicFilter, src, sw, sh, channels, dst, dh);
    } else if (dh == sh) {
        horizontal(BicubicFilter, src, sh, sw, channels, dst, dw);
    } else {
        // Sized by the source width; the narrower rows of dw pixels are packed into its front
        // part.
        std::vector<uint8_t> tmp(size_t(sw) * sh * channels);
        horizontal(BicubicFilter, src, sh, sw, channels, tmp.data(), dw);
        vertical(BicubicFilter, tmp.data(), dw, sh, channels, dst, dh);
    }
}

// The samples `scale` makes at the destination columns `xs` and rows `ys`
// (each ascending, no repeats), worked out from the source pixels they need
// alone, in the same passes, kernels and order of sums: for checking a big
// page at chosen places. `pixel(x, y, out)` writes the `channels` samples of
// the source at (x, y). The result holds the row ys[j], column xs[i] at
// ((j * xs.size()) + i) * channels.
template <class Pixel>
std::vector<uint8_t> scale_at(Pixel pixel, unsigned int sw, unsigned int sh, unsigned int channels,
                              unsigned int dw, unsigned int dh, const std::vector<unsigned int> &xs,
                              const std::vector<unsigned int> &ys)
{
    // The passes `scale` runs, first to last: 'h' or 'v', with their kernel.
    struct Pass {
        char axis;
        FilterFunc filter;
    };
    std::vector<Pass> passes;
    if (dw > sw) {
        if (dh != sh)
            passes.push_back({'v', Lanczos3Filter});
        passes.push_back({'h', Lanczos3Filter});
    } else if (dw == sw) {
        if (dh != sh)
            passes.push_back({'v', BicubicFilter});
    } else {
        passes.push_back({'h', BicubicFilter});
        if (dh != sh)
            passes.push_back({'v', BicubicFilter});
    }
    WeightsTableHandle th{}, tv{};
    bool has_h = false, has_v = false;
    for (const Pass &p : passes) {
        if (p.axis == 'h') {
            th = WeightsTableInit(p.filter, dw, sw);
            has_h = true;
        } else {
            tv = WeightsTableInit(p.filter, dh, sh);
            has_v = true;
        }
    }

    // The source columns and rows the samples reach, and where each is kept.
    std::vector<int> col_at(sw, -1), row_at(sh, -1);
    std::vector<unsigned int> cols, rows;
    auto reach = [](bool scaled, WeightsTableHandle t, const std::vector<unsigned int> &at,
                    std::vector<int> *slot, std::vector<unsigned int> *list) {
        for (unsigned int d : at) {
            const unsigned int lo = scaled ? WeightsTableGetLeftBoundary(t, d) : d;
            const unsigned int hi = scaled ? WeightsTableGetRightBoundary(t, d) : d + 1;
            for (unsigned int s = lo; s < hi; ++s) {
                if ((*slot)[s] < 0) {
                    (*slot)[s] = 0;
                    list->push_back(s);
                }
            }
        }
        std::sort(list->begin(), list->end());
        for (size_t i = 0; i < list->size(); ++i)
            (*slot)[(*list)[i]] = static_cast<int>(i);
    };
    reach(has_h, th, xs, &col_at, &cols);
    reach(has_v, tv, ys, &row_at, &rows);
    std::vector<uint8_t> src(rows.size() * cols.size() * channels);
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < cols.size(); ++c)
            pixel(cols[c], rows[r], &src[(r * cols.size() + c) * channels]);

    // One pass over a block of samples: `in` holds in_n lines across
    // (columns for 'h', rows for 'v') of the kept positions `slot` maps to.
    auto sum = [channels](WeightsTableHandle t, unsigned int d, const std::vector<int> &slot,
                          const uint8_t *in, size_t stride, unsigned int c) {
        const unsigned int lo = WeightsTableGetLeftBoundary(t, d);
        const unsigned int hi = WeightsTableGetRightBoundary(t, d);
        double total = 0;
        for (unsigned int i = 0; i < hi - lo; ++i)
            total += WeightsTableGetWeight(t, d, i) * in[size_t(slot[lo + i]) * stride + c];
        return (uint8_t)clamp((int)(total + 0.5), 0, 255);
    };
    const size_t nx = xs.size(), ny = ys.size();
    std::vector<uint8_t> out(nx * ny * channels);
    const bool h_first = !passes.empty() && passes[0].axis == 'h';
    if (has_h && has_v && h_first) {
        // Horizontal over the kept rows, then vertical.
        std::vector<uint8_t> tmp(rows.size() * nx * channels);
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t i = 0; i < nx; ++i)
                for (unsigned int c = 0; c < channels; ++c)
                    tmp[(r * nx + i) * channels + c] =
                        sum(th, xs[i], col_at, &src[r * cols.size() * channels], channels, c);
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i)
                for (unsigned int c = 0; c < channels; ++c)
                    out[(j * nx + i) * channels + c] =
                        sum(tv, ys[j], row_at, &tmp[i * channels], nx * channels, c);
    } else if (has_h && has_v) {
        // Vertical over the kept columns, then horizontal.
        std::vector<uint8_t> tmp(ny * cols.size() * channels);
        for (size_t j = 0; j < ny; ++j)
            for (size_t c0 = 0; c0 < cols.size(); ++c0)
                for (unsigned int c = 0; c < channels; ++c)
                    tmp[(j * cols.size() + c0) * channels + c] =
                        sum(tv, ys[j], row_at, &src[c0 * channels], cols.size() * channels, c);
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i)
                for (unsigned int c = 0; c < channels; ++c)
                    out[(j * nx + i) * channels + c] =
                        sum(th, xs[i], col_at, &tmp[j * cols.size() * channels], channels, c);
    } else {
        for (size_t j = 0; j < ny; ++j) {
            for (size_t i = 0; i < nx; ++i) {
                for (unsigned int c = 0; c < channels; ++c) {
                    uint8_t &o = out[(j * nx + i) * channels + c];
                    if (has_h)
                        o = sum(th, xs[i], col_at,
                                &src[size_t(row_at[ys[j]]) * cols.size() * channels], channels, c);
                    else if (has_v)
                        o = sum(tv, ys[j], row_at, &src[size_t(col_at[xs[i]]) * channels],
                                cols.size() * channels, c);
                    else
                        o = src[(size_t(row_at[ys[j]]) * cols.size() + col_at[xs[i]]) * channels +
                                c];
                }
            }
        }
    }
    if (has_h)
        WeightsTableRelease(th);
    if (has_v)
        WeightsTableRelease(tv);
    return out;
}

} // namespace reference

#endif
