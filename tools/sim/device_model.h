/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulated scanner: a Velkor/Tamrik scanner unit as it answers the
// command protocol, independent of the transport that carries the bytes.
// A transport feeds the host's bytes in with host_bytes() and asks
// next_output() for what the device sends next; page data is produced one
// block at a time so that an abort between blocks is seen.
#ifndef TAMRIK_SIM_DEVICE_MODEL_H
#define TAMRIK_SIM_DEVICE_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velkor_wire.h"

namespace tamrik_sim
{

using Bytes = std::vector<uint8_t>;

// Misbehaviour on request, tied to a page (1-based count of pages the device
// started, 0 = every page) and to a block of that page (0 = before the first
// data block, n = after the n-th, or kBlockMid / kBlockLast, resolved against
// the page's count of blocks when it starts).
enum class FaultKind {
    Silence,        // say nothing for `arg` seconds, then go on
    Drop,           // drop the connection
    WrongFirstByte, // send an 8-byte record starting with `arg` (default 'x')
    HugeBlock,      // announce a block of `arg` bytes (default 2^31) and send none
    OversizeBlock,  // the next block carries `arg` bytes (default 69632)
    BadPageEnd,     // the page ends here with flag `arg` (default 15); no block: at its end
    Chatter,        // wait here for an abort, then ignore it: data blocks for `arg`
                    // seconds (default 30), then the page end with flag 9
    ShortPage,      // the page ends here with a good page end (flag 0); no block: mid-page
    CutJpeg,        // the page's data is its first `arg` bytes (default half), then a good end
    NoUnlockAnswer  // every unlock is taken (the device is free) but gets no answer
};

// Symbolic blocks: half-way through the page's blocks, and the last one (for
// a bad page end: after the last block; for an oversize block: the block that
// carries the rest of the page, more than 64 KiB).
constexpr int kBlockMid = -1;
constexpr int kBlockLast = -2;

struct Fault {
    FaultKind kind = FaultKind::Silence;
    int page = 1;
    int block = 0;
    uint32_t arg = 0;
};

// Parses "KIND[@PAGE[.BLOCK]][=ARG]", e.g. "silence@1.2=10", "drop@2.mid",
// "bad-page-end=9". BLOCK is a number, "mid" or "last". Kinds: silence, drop,
// wrong-first-byte, huge-block, oversize-block, bad-page-end, chatter,
// short-page, cut-jpeg, no-unlock-answer.
std::optional<Fault> ParseFault(const std::string &text, std::string *error);

// Where a symbolic block lands on a page of `page_size` bytes sent in blocks
// of `block_size`; a numeric block stays as it is.
int ResolveBlock(const Fault &fault, size_t page_size, size_t block_size);

struct DeviceConfig {
    int sheets = 0;              // sheets in the feeder
    int busy_locks = 0;          // the first K lock attempts answer busy (2)
    int warmup_locks = 0;        // the next K answer warming up (3)
    uint8_t warmup_seconds = 30; // WarmLeftTime sent while warming up
    int jam_at_sheet = 0;        // the feeder jams when this sheet starts (1-based)
    int cover_open_at_sheet = 0; // the feeder cover opens when this sheet starts
    size_t block_size = 32768;   // bytes of image data per 'd' block
    int jpeg_quality = 85;
    unsigned chatter_pace_ms = 0; // between the blocks of a chatter fault (0: no pause)
    unsigned pace_ms = 0;         // between the data blocks of a page (0: no pause)
    Bytes page;                   // image data of every page; empty: the rendered chart
    // The rendered chart at most this many pixels wide and high (0: the size
    // asked): a smaller page, which a host delivers at its own size.
    int max_chart = 0;
    bool mark_sheets = false;      // a feeder sheet's chart carries the sheet's number
    std::vector<int> blank_sheets; // feeder sheets (from 1) that are blank, not the chart
    std::vector<Fault> faults;
    // Told what the device does, one line at a time ("lock", "unlock",
    // "page-start 1", "page-end 1 flag 0", "abort", "hold", ...); may be
    // called from the transport's thread.
    std::function<void(const std::string &)> events;
};

// One thing the device does next.
struct Output {
    enum Kind { Send, Pause, Drop } kind = Send;
    Bytes bytes;           // Send
    unsigned pause_ms = 0; // Pause
};

// A command the device recognised, with its raw bytes.
struct Command {
    uint8_t id = 0;
    Bytes raw;
};

class DeviceModel
{
  public:
    explicit DeviceModel(DeviceConfig config = {});

    // Transport side.
    void host_bytes(const uint8_t *data, size_t size);
    std::optional<Output> next_output();
    void disconnected();                      // the host went away: the lock and a running page end
    void note(const std::string &line) const; // a transport's line for the events

    // Test and control side.
    Bytes received() const; // every byte the host sent, in order
    std::vector<Command> commands() const;
    void clear_record();
    // Answers for the next commands with this id, taking precedence over the
    // model; an empty answer means no answer at all.
    void script(uint8_t command_id, std::vector<Bytes> answers);
    // Image data for the next page instead of the rendered JPEG.
    void set_next_page(Bytes payload);
    // Bytes the device sends at once, unasked (for records no command
    // produces on its own).
    void inject(Bytes bytes);
    void add_fault(const Fault &fault);
    void set_sheets(int sheets);
    void clear_feeder_error(); // unjams and closes the cover
    int sheets_left() const;
    int pages_started() const;
    int lock_attempts() const;
    bool locked() const;
    // The image data of the page last started; a chart page is there from
    // its first block on (empty when the line was dropped before it).
    Bytes last_page() const;
    SCANINFO last_scan_info() const;

  private:
    void handle_command(const Bytes &cmd);
    void start_page(const SCANINFO &info);
    void draw_due_chart(); // the chart of a page started, drawn when first needed
    void announce_page();
    std::optional<Output> next_page_output();
    uint8_t adf_state() const;
    Bytes status_answer(uint8_t status, uint8_t warm = 0) const;
    Bytes page_end(uint8_t flag) const;
    // The first fault of this kind due now; it is marked as fired.
    const Fault *take_fault(FaultKind kind, int block);
    bool has_fault(FaultKind kind) const;
    void event(const std::string &line) const;
    std::optional<Output> next_chatter_output();
    bool hold_for_chatter(int block); // a chatter fault due at this block holds the page

    mutable std::mutex mutex_;
    DeviceConfig config_;
    Bytes received_;
    std::vector<Command> commands_;
    Bytes input_;
    std::deque<Output> pending_;
    std::map<uint8_t, std::deque<Bytes>> scripts_;
    std::optional<Bytes> next_page_;

    bool locked_ = false;
    int lock_attempts_ = 0;
    int sheets_left_ = 0;
    int sheets_fed_ = 0;
    uint8_t feeder_error_ = 0; // 0, or STATUS_ADF_JAM / STATUS_ADF_COVER_OPEN
    int pages_started_ = 0;
    SCANINFO last_info_{};

    // The page on its way.
    bool streaming_ = false;
    bool page_from_feeder_ = false;
    Bytes page_;
    // A chart page not drawn yet: a large one takes a while, and the answer
    // to the scan parameters goes out first, as a printer answers before it
    // moves its head.
    std::optional<SCANINFO> chart_due_;
    int chart_mark_ = 0;       // the mark on that chart (0: none)
    bool chart_blank_ = false; // a blank sheet in place of the chart
    size_t page_offset_ = 0;
    int blocks_sent_ = 0;
    long long next_block_ms_ = 0;     // a paced page sends no block before this
    std::vector<int> fault_fired_on_; // page on which each fault last fired
    std::vector<int> fault_block_;    // each fault's block on the page on its way

    // A chatter fault: holding until the abort, then sending until `chatter_until_`.
    enum class Chatter { Off, Holding, Sending } chatter_ = Chatter::Off;
    uint32_t chatter_seconds_ = 0;
    long long chatter_until_ms_ = 0;
    long long chatter_next_ms_ = 0;
    long long hold_until_ms_ = 0;
    size_t chatter_bytes_ = 0;
};

} // namespace tamrik_sim

#endif
