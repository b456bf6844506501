/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The input of fuzz_device_exchange, shared with the seed generator.
//
//   byte 0          number of operations less one (at most kMostOps are run)
//   next n bytes    the operations, one byte each: the low four bits pick the
//                   operation (modulo kOpCount), the high four its argument
//   the rest        what the device sends, one segment per connection the
//                   host opens, in order: a 3-byte little-endian length, then
//                   that many bytes. A length beyond the input (kRestOfInput
//                   for instance) takes the rest; a connection without a
//                   segment gets nothing.
//
// The device sends a connection's segment at once and then closes its
// side, so a segment that ends early is a truncated answer or data block.
#ifndef TAMRIK_TESTS_FUZZ_DEVICE_EXCHANGE_H
#define TAMRIK_TESTS_FUZZ_DEVICE_EXCHANGE_H

#include <stddef.h>
#include <stdint.h>

#include <climits>
#include <vector>

namespace device_exchange
{

enum Op : uint8_t {
    kOpen,        // Drv_open
    kAdfStatus,   // Drv_get_adf_status
    kStart,       // Drv_start; argument bit 0: feeder, bits 1-2: colour mode
    kScanToFile,  // Drv_scan2File; argument bit 3: the cancel flag is already set
    kScanBands,   // Drv_scanBand, argument times (0: until it answers other than GOOD)
    kCancel,      // Drv_cancel
    kClose,       // Drv_close
    kLock,        // scanner_lock
    kUnlock,      // scanner_unlock
    kPollStatus,  // scanner_get_scan_status_time into a record kept over the run
    kReadData,    // scanner_get_scan_data_time; argument: kReadSizes
    kAbort,       // scanner_abort
    kDropChannel, // scanner_close: the host hangs up
    kOpCount
};

constexpr size_t kMostOps = 16;
constexpr uint32_t kRestOfInput = 0xFFFFFF;

// Buffer sizes of kReadData, around the sizes the protocol and the driver
// use for their own buffers.
constexpr int kReadSizes[16] = {1,     7,     8,     9,     4096,   32767,   32768, 32769,
                                65535, 65536, 65537, 69632, 131072, INT_MIN, -1,    0};

inline uint8_t op(Op what, unsigned argument = 0)
{
    return static_cast<uint8_t>(what | (argument & 15) << 4);
}

// The input that runs `ops` against a device that sends `segments`.
inline std::vector<uint8_t> Encode(const std::vector<uint8_t> &ops,
                                   const std::vector<std::vector<uint8_t>> &segments)
{
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(ops.empty() ? 0 : ops.size() - 1));
    out.insert(out.end(), ops.begin(), ops.end());
    for (const auto &s : segments) {
        const size_t n = s.size();
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Hands out the segments of the device's part of an input.
class Segments
{
  public:
    Segments(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    // The next connection's bytes; none when the input is used up.
    void next(const uint8_t **bytes, size_t *size)
    {
        *bytes = data_;
        *size = 0;
        if (left_ < 3) {
            data_ += left_;
            left_ = 0;
            return;
        }
        size_t n = size_t(data_[0]) | size_t(data_[1]) << 8 | size_t(data_[2]) << 16;
        data_ += 3;
        left_ -= 3;
        if (n > left_)
            n = left_;
        *bytes = data_;
        *size = n;
        data_ += n;
        left_ -= n;
    }

  private:
    const uint8_t *data_;
    size_t left_;
};

} // namespace device_exchange

#endif
