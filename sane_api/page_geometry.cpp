/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/page_geometry.h"

#include <stddef.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>

#include "common/debugtool.h"
#include "common/device_facts.h"
#include "common/pixel_count.h"
#include "image/page_prepare.h"

namespace
{

using tamrik::DeviceFacts;
using tamrik::Fits32;
using tamrik::IsFeeder;
using tamrik::PixelCount;

// Turns the option values of a handle into what a page needs: device scan parameters, the size of
// the image handed on, and byte counts; it also judges whether area, memory and disk allow the
// scan. AreaOf puts the corners in order, in SANE_Fixed millimetres held in 64 bits.
// ImageParameters sizes that area at the resolution asked for, ComputePageGeometry at the step the
// device offers, with the scaled size linking the two. The handle is only read, so a result holds
// until its options change. The memory and disk rules take plain figures, and thin wrappers fetch
// these from the kernel.
double mm(int64_t fixed)
{
    return static_cast<double>(fixed) / 65536.0;
}

// A signed count, truncated toward zero and held within 64 bits.
int64_t count64(double value)
{
    // Only NaN differs from itself; casting it to an integer would be undefined.
    if (value != value)
        return 0;
    // 9.2e18 lies just below 2^63 (about 9.223e18), so whatever passes both limits can be cast
    // without overflow.
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

SANE_Int sane_int(int64_t value)
{
    return static_cast<SANE_Int>(std::clamp<int64_t>(value, std::numeric_limits<SANE_Int>::min(),
                                                     std::numeric_limits<SANE_Int>::max()));
}

} // namespace

namespace tamrik
{

bool IsFeeder(const velkor_scanner_t &h)
{
    return h.user_params.ScanSource == ScanSource_ADF;
}

ScanArea AreaOf(const velkor_scanner_t &h)
{
    const int64_t x0 = h.val[OPT_TL_X].w, x1 = h.val[OPT_BR_X].w;
    const int64_t y0 = h.val[OPT_TL_Y].w, y1 = h.val[OPT_BR_Y].w;
    ScanArea a;
    a.left = std::min(x0, x1);
    a.top = std::min(y0, y1);
    a.width = std::max(x0, x1) - a.left;
    a.height = std::max(y0, y1) - a.top;
    // The corners' left is dropped here, while top and size stay. On a bed 216 mm wide, a 210 mm
    // area starts at (216 - 210) / 2 = 3 mm; one wider than the bed starts at 0.
    if (IsFeeder(h))
        a.left = std::max<int64_t>(0, (tamrik::FactsOf(h.device).bed_width - a.width) / 2);
    return a;
}

ImageSize ImageParameters(const velkor_scanner_t &h)
{
    const double resolution = h.val[OPT_RESOLUTION].w;
    const ScanArea area = AreaOf(h);
    // Fractions of a pixel are cut, not rounded: 210 mm at 300 dpi is 2480.3, giving 2480 pixels,
    // and 297 mm is 3507.9, giving 3507 lines.
    const int64_t p = count64(mm(area.width) * resolution / 25.4);
    ImageSize size;
    size.lines = count64(resolution * mm(area.height) / 25.4);
    switch (h.user_params.ScanColor) {
    case Gray:
        size.format = SANE_FRAME_GRAY;
        size.depth = 8;
        size.pixels_per_line = p;
        size.bytes_per_line = p;
        break;
    case BlackWhite:
        // Every pixel scanned, the line rounded up to whole bytes (the bits
        // past the last pixel are white).
        size.format = SANE_FRAME_GRAY;
        size.depth = 1;
        size.pixels_per_line = p;
        // 2480 pixels fill 310 bytes; 2481 need 311.
        size.bytes_per_line = p / 8 + (p % 8 != 0 ? 1 : 0);
        break;
    default:
        size.format = SANE_FRAME_RGB;
        size.depth = 8;
        size.pixels_per_line = p;
        // The limit is compared before multiplying, as a signed overflow would be undefined.
        size.bytes_per_line = p > std::numeric_limits<int64_t>::max() / 3
                                  ? std::numeric_limits<int64_t>::max()
                                  : 3 * p;
        break;
    }
    return size;
}

// The cut hides how large a size really was, so ComputePageGeometry tests the 64-bit ImageSize
// instead of this record.
SANE_Parameters SaneParameters(const ImageSize &size)
{
    SANE_Parameters p{};
    p.format = size.format;
    p.last_frame = SANE_TRUE;
    p.bytes_per_line = sane_int(size.bytes_per_line);
    p.pixels_per_line = sane_int(size.pixels_per_line);
    p.lines = sane_int(size.lines);
    p.depth = size.depth;
    return p;
}

SANE_Status ComputePageGeometry(const velkor_scanner_t &h, PageGeometry *geometry)
{
    PageGeometry &g = *geometry;
    // Clears what an earlier call left; after an early return the scaled sizes and byte counts are
    // therefore 0.
    g = PageGeometry{};
    VELKOR_ScanParam &dev = g.dev;
    const unsigned int resolution = static_cast<unsigned int>(h.val[OPT_RESOLUTION].w);

    const DeviceFacts &facts = tamrik::FactsOf(h.device);

    // Black and white is scanned in gray and packed here.
    dev.ScanColor = h.user_params.ScanColor == BlackWhite ? Gray : h.user_params.ScanColor;
    dev.ScanSource = h.user_params.ScanSource;
    // The device may scan at another resolution than the one asked for. The pixel sizes below use
    // this step, while g.image keeps to the option's resolution.
    const tamrik::DpiStep &step = tamrik::DeviceResolution(facts, resolution);
    dev.xResolution = step.x_dpi;
    dev.yResolution = step.y_dpi;

    const ScanArea area = AreaOf(h);
    const uint64_t width = PixelCount(mm(area.width) * dev.xResolution / 25.4);
    const uint64_t height = PixelCount(dev.yResolution * mm(area.height) / 25.4);
    const uint64_t top = PixelCount(mm(area.top) * dev.yResolution / 25.4);
    // A flatbed whose reference corner is at the right rear measures the
    // offset from the bed's right edge; an area that reaches past that edge
    // starts at it.
    const int64_t offset = !IsFeeder(h) && h.device.isRightRearBP
                               ? facts.bed_width - area.left - area.width
                               : area.left;
    // With the corner at the right rear, a 216 mm bed and an area 100 mm wide at left 10 give an
    // offset of 216 - 10 - 100 = 106 mm.
    const uint64_t left = PixelCount(mm(offset) * dev.xResolution / 25.4);
    dev.widthPixel = Fits32(width);
    dev.heightPixel = Fits32(height);
    dev.Left = Fits32(left);
    dev.Top = Fits32(top);

    g.image = ImageParameters(h);
    const bool black_white = h.user_params.ScanColor == BlackWhite;
    // The signed option value is tested, since -1 in the unsigned copy would read 4294967295 and
    // pass.
    if (h.val[OPT_RESOLUTION].w < 1 || width < 1 || height < 1 || g.image.pixels_per_line < 1 ||
        g.image.bytes_per_line < 1 || g.image.lines < 1)
        return SANE_STATUS_INVAL;
    constexpr int64_t kMax = std::numeric_limits<SANE_Int>::max();
    if (g.image.pixels_per_line > kMax || g.image.bytes_per_line > kMax || g.image.lines > kMax)
        return SANE_STATUS_NO_MEM;

    imageproc::ScaledSize(width, height, resolution, dev.xResolution, &g.scaled_width,
                          &g.scaled_height);
    // A black and white line must fill at least one whole byte: 7 pixels are refused, 8 pass.
    if (g.scaled_width < 1 || g.scaled_height < 1 || (black_white && g.scaled_width < 8))
        return SANE_STATUS_INVAL;
    // The scaler takes int sizes.
    if (g.scaled_width > uint64_t(kMax) || g.scaled_height > uint64_t(kMax))
        return SANE_STATUS_NO_MEM;
    // Black and white counts one byte per pixel, because dev.ScanColor is already Gray for it.
    const uint64_t channels = dev.ScanColor == TrueColor ? 3 : 1;
    g.page_bytes = channels * width * height;
    g.scaled_bytes = channels * g.scaled_width * g.scaled_height;
    // Both sides are at most 2^31 - 1 by now, so even three channels stay below 2^64 and the
    // product cannot wrap before this test.
    if (g.scaled_bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return SANE_STATUS_NO_MEM;
    return SANE_STATUS_GOOD;
}

bool MemoryIsShort(uint64_t need_mb, uint64_t freeram, uint64_t freeswap, uint32_t mem_unit)
{
    const uint64_t unit = mem_unit == 0 ? 1 : mem_unit;
    // Dividing first shows whether the product would wrap; if so, the largest MB figure stands in.
    const uint64_t ram_mb = freeram > UINT64_MAX / unit ? UINT64_MAX >> 20 : freeram * unit >> 20;
    const uint64_t swap_mb =
        freeswap > UINT64_MAX / unit ? UINT64_MAX >> 20 : freeswap * unit >> 20;
    DBG_INFO("Free RAM: %ldMB\n", static_cast<long>(ram_mb));
    DBG_INFO("Free SWAP: %ldMB\n", static_cast<long>(swap_mb));
    const double need = 2.0 * static_cast<double>(need_mb);
    // RAM and swap are not added up. A need of 100 MB is short with 150 MB free in each, but not
    // with 150 and 200.
    return need > static_cast<double>(ram_mb) && need > static_cast<double>(swap_mb);
}

bool SpaceIsShort(uint64_t need_mb, bool queried, uint64_t blocks_available, uint64_t block_size)
{
    // Without figures the space equals the need, so a failed query counts as short for any need
    // above 0.
    uint64_t space_mb = need_mb;
    if (queried) {
        space_mb = block_size != 0 && blocks_available > UINT64_MAX / block_size
                       ? UINT64_MAX >> 20
                       : blocks_available * block_size >> 20;
    }
    DBG_INFO("Disk available space:%ldMB\n", static_cast<long>(space_mb));
    // For 100 MB, 149 MB available is short and 150 is enough.
    return 1.5 * static_cast<double>(need_mb) > static_cast<double>(space_mb);
}

// The mirroring for a right rear corner is left out too. Call it after ComputePageGeometry, which
// sets the resolutions read here and would overwrite both offsets.
void PlaceAtCorner(const velkor_scanner_t &h, VELKOR_ScanParam *dev)
{
    const int64_t left = std::min(h.val[OPT_TL_X].w, h.val[OPT_BR_X].w);
    const int64_t top = std::min(h.val[OPT_TL_Y].w, h.val[OPT_BR_Y].w);
    dev->Left = Fits32(PixelCount(mm(left) * dev->xResolution / 25.4));
    dev->Top = Fits32(PixelCount(mm(top) * dev->yResolution / 25.4));
}

} // namespace tamrik

extern "C" {

bool IsOutOfScanRange(velkor_scanner_t *handled)
{
    const velkor_scanner_t &h = *handled;
    const DeviceFacts &facts = tamrik::FactsOf(h.device);
    const tamrik::ScanArea a = tamrik::AreaOf(h);
    const SANE_Word resolution = h.val[OPT_RESOLUTION].w;
    const bool too_small = a.width < facts.min_side || a.height < facts.min_side;
    // Width and height are also tested alone, because a negative start could hide an oversize: -10
    // mm plus 220 mm ends at 210.
    const bool beyond_bed = a.left + a.width > facts.w_range.max ||
                            a.top + a.height > facts.h_range.max || a.width > facts.w_range.max ||
                            a.height > facts.h_range.max;
    if (too_small || beyond_bed) {
        DBG_INFO("OPT_TL_X=%f\n", mm(a.left));
        DBG_INFO("OPT_TL_Y=%f\n", mm(a.top));
        DBG_INFO("OPT_WIDTH=%f\n", mm(a.width));
        DBG_INFO("OPT_HEIGHT=%f\n", mm(a.height));
        return true;
    }
    if (IsFeeder(h) && (a.width < facts.feeder_min_side || a.height < facts.feeder_min_side))
        return true;
    if (IsFeeder(h) && static_cast<int64_t>(resolution) > facts.feeder_max_dpi)
        return true;
    return resolution < 1;
}

bool IsLowofSystemMemory(uint64_t needMem)
{
    struct sysinfo info;
    // A failed query does not count as short memory, unlike the disk check below.
    if (sysinfo(&info) != 0)
        return false;
    return tamrik::MemoryIsShort(needMem, info.freeram, info.freeswap, info.mem_unit);
}

bool IsNoEnoughSpace(const char *path, uint64_t prefer_size)
{
    struct statfs fs;
    // The fields of fs are read only after success; before that they hold no defined values.
    const bool queried = statfs(path, &fs) == 0;
    return tamrik::SpaceIsShort(prefer_size, queried, queried ? uint64_t(fs.f_bavail) : 0,
                                queried ? uint64_t(fs.f_bsize) : 0);
}

} // extern "C"
