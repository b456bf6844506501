// The page scaler written the plain way, one destination sample at a time in
// the order the algorithm is described: the yardstick that the fast passes
// of the backend must match bit for bit. Compile with -ffp-contract=off.
#ifndef TAMRIK_TESTS_REFERENCE_SCALER_H
#define TAMRIK_TESTS_REFERENCE_SCALER_H

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "core/image/resampling.h"

namespace reference
{

inline void horizontal(FilterFunc filter, const uint8_t *src, unsigned int height,
                       unsigned int src_width, unsigned int channels, uint8_t *dst,
                       unsigned int dst_width)
{
    WeightsTableHandle t = WeightsTableInit(filter, dst_width, src_width);
    if (channels == 1 || channels == 3) {
        for (unsigned int y = 0; y < height; ++y) {
            const uint8_t *s = src + size_t(y) * src_width * channels;
            uint8_t *d = dst + size_t(y) * dst_width * channels;
            for (unsigned int x = 0; x < dst_width; ++x) {
                const unsigned int left = WeightsTableGetLeftBoundary(t, x);
                const unsigned int right = WeightsTableGetRightBoundary(t, x);
                for (unsigned int c = 0; c < channels; ++c) {
                    double sum = 0;
                    for (unsigned int i = 0; i < right - left; ++i)
                        sum += WeightsTableGetWeight(t, x, i) * s[(left + i) * channels + c];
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
    if (dw > sw) {
        if (dh == sh) {
            horizontal(Lanczos3Filter, src, sh, sw, channels, dst, dw);
        } else {
            std::vector<uint8_t> tmp(size_t(sw) * dh * channels);
            vertical(Lanczos3Filter, src, sw, sh, channels, tmp.data(), dh);
            horizontal(Lanczos3Filter, tmp.data(), dh, sw, channels, dst, dw);
        }
    } else if (dw == sw) {
        if (dh != sh)
            vertical(BicubicFilter, src, sw, sh, channels, dst, dh);
    } else if (dh == sh) {
        horizontal(BicubicFilter, src, sh, sw, channels, dst, dw);
    } else {
        std::vector<uint8_t> tmp(size_t(sw) * sh * channels);
        horizontal(BicubicFilter, src, sh, sw, channels, tmp.data(), dw);
        vertical(BicubicFilter, tmp.data(), dw, sh, channels, dst, dh);
    }
}

} // namespace reference

#endif
