/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/device_model.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "tools/sim/test_chart.h"

namespace tamrik_sim
{

namespace
{

// Device codes and feeder states as this device sends them.
constexpr uint8_t kOk = 0;
constexpr uint8_t kIllegalCommand = 1;
constexpr uint8_t kBusy = 2;
constexpr uint8_t kWarmingUp = 3;
constexpr uint8_t kScanStopped = 9;
constexpr uint8_t kError = 15;
constexpr uint8_t kNoPaper = 0;
constexpr uint8_t kPaper = 1;
constexpr uint8_t kCoverOpen = 14;
constexpr uint8_t kJam = 15;

// Sets the top bit of the length field, so the announced length does not fit a signed 32-bit
// integer.
constexpr uint32_t kDefaultHugeBlock = 0x80000000u;
// 69632 bytes, 4096 more than kTransferBuffer, so that a block of this size cannot fit the buffer.
constexpr uint32_t kDefaultOversizeBlock = 65536 + 4096;
constexpr size_t kTransferBuffer = 65536;
constexpr uint32_t kDefaultChatterSeconds = 30;
// How long a chatter fault waits for the abort before the page goes on.
constexpr long long kChatterHoldMs = 60000;

// The steady clock keeps holds and pauses at their length when the system time is changed.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The last four bytes carry `tail` with the lowest byte first: a length of 4096 (0x1000) goes out
// as 00 10 00 00.
Bytes record8(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint32_t tail)
{
    Bytes r(8, 0);
    r[0] = b0;
    r[1] = b1;
    r[2] = b2;
    r[3] = b3;
    r[4] = static_cast<uint8_t>(tail);
    r[5] = static_cast<uint8_t>(tail >> 8);
    r[6] = static_cast<uint8_t>(tail >> 16);
    r[7] = static_cast<uint8_t>(tail >> 24);
    return r;
}

Output send(Bytes b)
{
    Output o;
    o.kind = Output::Send;
    o.bytes = std::move(b);
    return o;
}

const struct {
    const char *name;
    FaultKind kind;
} kKinds[] = {
    {"silence", FaultKind::Silence},
    {"drop", FaultKind::Drop},
    {"wrong-first-byte", FaultKind::WrongFirstByte},
    {"huge-block", FaultKind::HugeBlock},
    {"oversize-block", FaultKind::OversizeBlock},
    {"bad-page-end", FaultKind::BadPageEnd},
    {"chatter", FaultKind::Chatter},
    {"short-page", FaultKind::ShortPage},
    {"cut-jpeg", FaultKind::CutJpeg},
    {"no-unlock-answer", FaultKind::NoUnlockAnswer},
};

const char *KindName(FaultKind kind)
{
    for (const auto &k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "?";
}

} // namespace

std::optional<Fault> ParseFault(const std::string &text, std::string *error)
{
    auto fail = [&](const std::string &why) -> std::optional<Fault> {
        if (error != nullptr)
            *error = "fault '" + text + "': " + why;
        return std::nullopt;
    };

    std::string rest = text;
    std::string arg;
    const size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        arg = rest.substr(eq + 1);
        rest.erase(eq);
    }
    std::string where;
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        where = rest.substr(at + 1);
        rest.erase(at);
    }

    Fault f;
    bool known = false;
    for (const auto &k : kKinds) {
        if (rest == k.name) {
            f.kind = k.kind;
            known = true;
        }
    }
    if (!known)
        return fail("unknown kind");

    auto number = [](const std::string &s, unsigned long *out) {
        if (s.empty())
            return false;
        char *end = nullptr;
        *out = strtoul(s.c_str(), &end, 0);
        return *end == '\0';
    };
    // A bad page end without a block comes where the page would end, a
    // short one half-way.
    if (f.kind == FaultKind::BadPageEnd)
        f.block = kBlockLast;
    if (f.kind == FaultKind::ShortPage)
        f.block = kBlockMid;
    if (!where.empty()) {
        const size_t dot = where.find('.');
        unsigned long page = 0, block = 0;
        if (!number(where.substr(0, dot), &page))
            return fail("bad page");
        if (dot != std::string::npos) {
            const std::string b = where.substr(dot + 1);
            if (b == "mid")
                f.block = kBlockMid;
            else if (b == "last")
                f.block = kBlockLast;
            else if (number(b, &block) && block <= 1000000)
                f.block = static_cast<int>(block);
            else
                return fail("bad block");
        }
        f.page = static_cast<int>(page);
    }
    if (!arg.empty()) {
        unsigned long v = 0;
        if (!number(arg, &v) || v > 0xFFFFFFFFul)
            return fail("bad value");
        f.arg = static_cast<uint32_t>(v);
    }
    return f;
}

// Turns the symbolic places into a block index for a page of this size; an explicit index is
// returned as it is, even beyond the end of the page.
int ResolveBlock(const Fault &fault, size_t page_size, size_t block_size)
{
    if (fault.block >= 0)
        return fault.block;
    if (block_size == 0)
        block_size = 1;
    // Rounds up, so a short last block counts: 10000 bytes in blocks of 4096 give 3. Then mid is
    // block 1, last is block 2, and a bad page end gets 3, the point after all the data.
    const size_t count = (page_size + block_size - 1) / block_size;
    if (fault.block == kBlockMid)
        return static_cast<int>(count / 2);
    if (fault.kind == FaultKind::BadPageEnd)
        return static_cast<int>(count);
    if (fault.kind == FaultKind::OversizeBlock) {
        // The last block at which more than the transfer buffer is left.
        if (page_size <= kTransferBuffer)
            return 0;
        // The -1 keeps "more than" strict. A page of 100000 bytes in blocks of 4096 gives 34463 /
        // 4096 = 8: before block 8 there are 67232 bytes left, before block 9 only 63136.
        return static_cast<int>((page_size - kTransferBuffer - 1) / block_size);
    }
    return count > 0 ? static_cast<int>(count - 1) : 0;
}

// fault_fired_on_ and fault_block_ run parallel to config_.faults by index and must keep its
// length. -1 stands for "not fired yet", as it matches no page number. A block size of 0 becomes
// 1, since blocks of no bytes would never bring the page to its end.
DeviceModel::DeviceModel(DeviceConfig config) : config_(std::move(config))
{
    sheets_left_ = config_.sheets;
    if (config_.block_size == 0)
        config_.block_size = 1;
    fault_fired_on_.assign(config_.faults.size(), -1);
    fault_block_.assign(config_.faults.size(), 0);
}

void DeviceModel::note(const std::string &line) const
{
    event(line);
}

// The model calls this with mutex_ held, so the callback must not call back into a method that
// locks; it would block on its own thread.
void DeviceModel::event(const std::string &line) const
{
    if (config_.events)
        config_.events(line);
}

// A command may arrive in pieces or several in one call: an incomplete one stays in input_ until
// the rest comes. received_ keeps each byte as it came, including those dropped here.
void DeviceModel::host_bytes(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), data, data + size);
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // Bytes that cannot start a command are dropped.
        size_t skip = 0;
        while (skip < input_.size() && input_[skip] != VELKOR_CMD_HEAD)
            ++skip;
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(skip));
        if (input_.size() < 2)
            return;
        // The second byte decides the length, which is why two bytes are needed first. Unknown ids
        // are taken to be as long as a ScanCmd, so they are consumed and can be answered as
        // illegal.
        const size_t need =
            input_[1] == VELKOR_CMD_SCANINFO ? sizeof(ScanInfoCmd) : sizeof(ScanCmd);
        if (input_.size() < need)
            return;
        Bytes cmd(input_.begin(), input_.begin() + static_cast<long>(need));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(need));
        handle_command(cmd);
    }
}

// A feeder error hides the paper state: with sheets left and a jam, the answer says jam.
uint8_t DeviceModel::adf_state() const
{
    if (feeder_error_ != 0)
        return feeder_error_;
    return sheets_left_ > 0 ? kPaper : kNoPaper;
}

Bytes DeviceModel::status_answer(uint8_t status, uint8_t warm) const
{
    return record8(VELKOR_RSP_STATUS, status, adf_state(), warm, 0);
}

// Has the same first byte as an answer to a command, so only its place in the stream marks it as
// the end of a page.
Bytes DeviceModel::page_end(uint8_t flag) const
{
    return record8(VELKOR_RSP_STATUS, flag, adf_state(), 0, 0);
}

void DeviceModel::handle_command(const Bytes &cmd)
{
    const uint8_t id = cmd[1];
    commands_.push_back({id, cmd});

    std::optional<Bytes> scripted;
    auto it = scripts_.find(id);
    if (it != scripts_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
    }
    auto answer = [&](Bytes model_answer) {
        const Bytes &a = scripted ? *scripted : model_answer;
        if (!a.empty())
            pending_.push_back(send(a));
    };

    switch (id) {
    case VELKOR_CMD_LOCK: {
        ++lock_attempts_;
        if (scripted) {
            answer({});
            if (scripted->size() >= 2 && (*scripted)[0] == VELKOR_RSP_STATUS &&
                (*scripted)[1] == kOk)
                locked_ = true;
        } else if (lock_attempts_ <= config_.busy_locks) {
            event("lock-busy " + std::to_string(lock_attempts_));
            answer(status_answer(kBusy));
        } else if (lock_attempts_ <= config_.busy_locks + config_.warmup_locks) {
            event("lock-warming-up " + std::to_string(lock_attempts_));
            answer(status_answer(kWarmingUp, config_.warmup_seconds));
        } else {
            locked_ = true;
            event("lock");
            answer(status_answer(kOk));
        }
        break;
    }
    case VELKOR_CMD_UNLOCK:
        locked_ = false;
        event("unlock");
        if (!scripted && has_fault(FaultKind::NoUnlockAnswer))
            event("unlock unanswered");
        else
            answer(status_answer(kOk));
        break;
    case VELKOR_CMD_ADF:
        answer(record8(VELKOR_RSP_STATUS, kOk, adf_state(), 0, 0));
        break;
    case VELKOR_CMD_ABORT:
        draw_due_chart();
        event("abort");
        // A chatter fault ignores the abort and keeps sending, also when the
        // abort comes at its block before the device got to hold there.
        if (streaming_ && chatter_ == Chatter::Off)
            hold_for_chatter(blocks_sent_);
        if (streaming_ && chatter_ == Chatter::Holding) {
            chatter_ = Chatter::Sending;
            chatter_until_ms_ = now_ms() + 1000ll * chatter_seconds_;
            chatter_next_ms_ = 0;
            chatter_bytes_ = 0;
            break;
        }
        if (streaming_ && chatter_ == Chatter::Sending)
            break;
        // Whatever was still to come of the page is dropped and a page end
        // says the scan stopped. Once the page end is out there is nothing to
        // stop and nothing is said.
        if (streaming_) {
            streaming_ = false;
            event("page-end " + std::to_string(pages_started_) + " flag 9");
            answer(page_end(kScanStopped));
        } else {
            answer({});
        }
        break;
    case VELKOR_CMD_SCANINFO: {
        SCANINFO info;
        memcpy(&info, cmd.data() + offsetof(ScanInfoCmd, scanInfo), sizeof info);
        last_info_ = info;
        if (scripted) {
            answer({});
            const Bytes &a = *scripted;
            if (a.size() >= 3 && a[0] == VELKOR_RSP_STATUS && a[1] == kOk && a[2] != kJam &&
                a[2] != kCoverOpen)
                start_page(info);
            break;
        }
        if (!locked_) {
            answer(status_answer(kBusy)); // used without lock
            break;
        }
        if (info.nScanSrc != 0) {
            const int sheet = sheets_fed_ + 1;
            // Each happens once; cleared, the feeder goes on with the same sheet.
            if (feeder_error_ == 0 && sheets_left_ > 0 && sheet == config_.jam_at_sheet) {
                feeder_error_ = kJam;
                config_.jam_at_sheet = 0;
            }
            if (feeder_error_ == 0 && sheets_left_ > 0 && sheet == config_.cover_open_at_sheet) {
                feeder_error_ = kCoverOpen;
                config_.cover_open_at_sheet = 0;
            }
            if (feeder_error_ != 0) {
                answer(status_answer(kError));
                break;
            }
        }
        answer(status_answer(kOk));
        start_page(info);
        break;
    }
    default:
        answer(status_answer(kIllegalCommand));
        break;
    }
}

void DeviceModel::start_page(const SCANINFO &info)
{
    ++pages_started_;
    page_from_feeder_ = info.nScanSrc != 0;
    chart_due_.reset();
    if (page_from_feeder_ && sheets_left_ <= 0) {
        // Nothing to pull in: the page ends at once.
        page_.clear();
    } else {
        if (page_from_feeder_) {
            --sheets_left_;
            ++sheets_fed_;
        }
        if (next_page_) {
            page_ = std::move(*next_page_);
            next_page_.reset();
        } else if (!config_.page.empty()) {
            page_ = config_.page;
        } else {
            page_.clear();
            chart_due_ = info;
            chart_mark_ = page_from_feeder_ && config_.mark_sheets ? sheets_fed_ : 0;
            const std::vector<int> &blank = config_.blank_sheets;
            chart_blank_ = page_from_feeder_ &&
                           std::find(blank.begin(), blank.end(), sheets_fed_) != blank.end();
        }
    }
    page_offset_ = 0;
    blocks_sent_ = 0;
    streaming_ = true;
    chatter_ = Chatter::Off;
    if (!chart_due_)
        announce_page();
}

void DeviceModel::draw_due_chart()
{
    if (!chart_due_)
        return;
    const SCANINFO info = *chart_due_;
    chart_due_.reset();
    const int channels = info.nDataType == 4 ? 3 : 1;
    int width = static_cast<int>(info.nXExtent), height = static_cast<int>(info.nYExtent);
    if (config_.max_chart > 0) {
        width = std::min(width, config_.max_chart);
        height = std::min(height, config_.max_chart);
    }
    const int xdpi = static_cast<int>(info.nXResolution),
              ydpi = static_cast<int>(info.nYResoultion);
    page_ = chart_blank_
                ? EncodeBlankSheetJpeg(width, height, channels, xdpi, ydpi, config_.jpeg_quality)
                : EncodeChartJpeg(width, height, channels, xdpi, ydpi, config_.jpeg_quality,
                                  chart_mark_);
    announce_page();
}

// The page's faults placed on its blocks, and its start told. A cut JPEG
// takes effect here: the page is what the device has of it.
void DeviceModel::announce_page()
{
    auto place = [this] {
        for (size_t i = 0; i < config_.faults.size(); ++i)
            fault_block_[i] = ResolveBlock(config_.faults[i], page_.size(), config_.block_size);
    };
    place();
    if (const Fault *f = take_fault(FaultKind::CutJpeg, 0)) {
        page_.resize(std::min<size_t>(page_.size(), f->arg != 0 ? f->arg : page_.size() / 2));
        place();
    }
    event("page-start " + std::to_string(pages_started_) + " bytes " +
          std::to_string(page_.size()));
}

// Finds a fault due at this block and marks it as fired for this page. The mark matters because
// some faults send no block: blocks_sent_ stays the same, and the fault would otherwise return on
// each call. The pointer leads into config_.faults and is good only until that vector changes, so
// use it under the same lock.
const Fault *DeviceModel::take_fault(FaultKind kind, int block)
{
    for (size_t i = 0; i < config_.faults.size(); ++i) {
        const Fault &f = config_.faults[i];
        if (f.kind != kind || fault_fired_on_[i] == pages_started_)
            continue;
        if (f.page != 0 && f.page != pages_started_)
            continue;
        if (fault_block_[i] != block)
            continue;
        fault_fired_on_[i] = pages_started_;
        event(std::string("fault ") + KindName(kind) + " page " + std::to_string(pages_started_) +
              " block " + std::to_string(block));
        return &f;
    }
    return nullptr;
}

bool DeviceModel::has_fault(FaultKind kind) const
{
    for (const Fault &f : config_.faults)
        if (f.kind == kind)
            return true;
    return false;
}

// Reached both from the page output and from an abort that arrives first; take_fault() makes sure
// that one fault holds only once per page.
bool DeviceModel::hold_for_chatter(int block)
{
    const Fault *f = take_fault(FaultKind::Chatter, block);
    if (f == nullptr)
        return false;
    chatter_ = Chatter::Holding;
    chatter_seconds_ = f->arg != 0 ? f->arg : kDefaultChatterSeconds;
    hold_until_ms_ = now_ms() + kChatterHoldMs;
    event("hold");
    return true;
}

std::optional<Output> DeviceModel::next_chatter_output()
{
    const long long now = now_ms();
    if (now < chatter_until_ms_) {
        if (now < chatter_next_ms_) {
            Output o;
            o.kind = Output::Pause;
            o.pause_ms = static_cast<unsigned>(chatter_next_ms_ - now);
            return o;
        }
        // Counted from this send, so a late call does not lead to a burst of blocks to catch up.
        chatter_next_ms_ = now + config_.chatter_pace_ms;
        // A well-formed block of filler. It moves neither page_offset_ nor blocks_sent_, as the
        // page itself is given up.
        Bytes out = record8(VELKOR_RSP_DATA, 0, 0, 0, static_cast<uint32_t>(config_.block_size));
        out.resize(out.size() + config_.block_size, 0x5A);
        chatter_bytes_ += config_.block_size;
        return send(std::move(out));
    }
    chatter_ = Chatter::Off;
    streaming_ = false;
    event("chatter-end bytes " + std::to_string(chatter_bytes_));
    event("page-end " + std::to_string(pages_started_) + " flag 9");
    return send(page_end(kScanStopped));
}

std::optional<Output> DeviceModel::next_page_output()
{
    draw_due_chart();
    if (chatter_ == Chatter::Sending)
        return next_chatter_output();
    if (chatter_ == Chatter::Holding) {
        if (now_ms() < hold_until_ms_)
            return std::nullopt; // quiet, listening for the abort
        chatter_ = Chatter::Off;
        event("hold-end");
    }
    if (hold_for_chatter(blocks_sent_))
        return std::nullopt;
    if (const Fault *f = take_fault(FaultKind::BadPageEnd, blocks_sent_)) {
        const uint8_t flag = static_cast<uint8_t>(f->arg != 0 ? f->arg : kError);
        streaming_ = false;
        event("page-end " + std::to_string(pages_started_) + " flag " + std::to_string(flag));
        return send(page_end(flag));
    }
    if (take_fault(FaultKind::ShortPage, blocks_sent_) != nullptr) {
        streaming_ = false;
        event("page-end " + std::to_string(pages_started_) + " flag 0");
        return send(page_end(kOk));
    }
    if (const Fault *f = take_fault(FaultKind::Silence, blocks_sent_)) {
        Output o;
        o.kind = Output::Pause;
        o.pause_ms = f->arg * 1000u;
        return o;
    }
    if (take_fault(FaultKind::Drop, blocks_sent_) != nullptr) {
        streaming_ = false;
        Output o;
        o.kind = Output::Drop;
        return o;
    }
    if (const Fault *f = take_fault(FaultKind::WrongFirstByte, blocks_sent_))
        return send(record8(static_cast<uint8_t>(f->arg != 0 ? f->arg : 'x'), 0, 0, 0, 0));
    if (const Fault *f = take_fault(FaultKind::HugeBlock, blocks_sent_))
        return send(record8(VELKOR_RSP_DATA, 0, 0, 0, f->arg != 0 ? f->arg : kDefaultHugeBlock));

    if (page_offset_ < page_.size()) {
        const long long now = now_ms();
        if (blocks_sent_ > 0 && now < next_block_ms_) {
            Output o;
            o.kind = Output::Pause;
            o.pause_ms = static_cast<unsigned>(next_block_ms_ - now);
            return o;
        }
        next_block_ms_ = now + config_.pace_ms;
        size_t size = config_.block_size;
        if (const Fault *f = take_fault(FaultKind::OversizeBlock, blocks_sent_)) {
            size = f->arg != 0 ? f->arg : kDefaultOversizeBlock;
            // At the last block: the whole rest of the page in one.
            if (f->block == kBlockLast)
                size = std::max(size, page_.size() - page_offset_);
        }
        const size_t n = std::min(size, page_.size() - page_offset_);
        Bytes out = record8(VELKOR_RSP_DATA, 0, 0, 0, static_cast<uint32_t>(n));
        out.insert(out.end(), page_.begin() + static_cast<long>(page_offset_),
                   page_.begin() + static_cast<long>(page_offset_ + n));
        page_offset_ += n;
        ++blocks_sent_;
        // A paced page tells each block, so that a test can see how far the
        // page had come when something happened on the host.
        if (config_.pace_ms > 0)
            event("block " + std::to_string(pages_started_) + " " + std::to_string(blocks_sent_));
        return send(std::move(out));
    }

    streaming_ = false;
    event("page-end " + std::to_string(pages_started_) + " flag 0");
    return send(page_end(kOk));
}

// Hands out one output per call. An empty result only says that there is nothing to send at the
// moment; a later command or the end of a hold can bring more.
std::optional<Output> DeviceModel::next_output()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.empty()) {
        Output o = std::move(pending_.front());
        pending_.pop_front();
        return o;
    }
    if (streaming_)
        return next_page_output();
    return std::nullopt;
}

void DeviceModel::disconnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_)
        event("unlock (line closed)");
    if (chatter_ == Chatter::Sending)
        event("chatter-end bytes " + std::to_string(chatter_bytes_));
    chatter_ = Chatter::Off;
    locked_ = false;
    streaming_ = false;
    chart_due_.reset();
    pending_.clear();
    input_.clear();
}

// Returns a copy made under the lock, so the caller can read it while more bytes come in.
Bytes DeviceModel::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Command> DeviceModel::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Leaves input_ alone, so a command that is only partly in can still be completed.
void DeviceModel::clear_record()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    commands_.clear();
}

// Adds to the answers already waiting for this id; an empty entry makes the device stay silent for
// one command.
void DeviceModel::script(uint8_t command_id, std::vector<Bytes> answers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &q = scripts_[command_id];
    for (auto &a : answers)
        q.push_back(std::move(a));
}

// Used for one page. An empty payload counts as well and gives a page without data; a second call
// before that page replaces the first.
void DeviceModel::set_next_page(Bytes payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_page_ = std::move(payload);
}

// Goes out after the answers already queued but ahead of the next page block, so it lands between
// two blocks and never inside one.
void DeviceModel::inject(Bytes bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(send(std::move(bytes)));
}

void DeviceModel::add_fault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A fault is placed on the blocks of the page: it must be drawn first.
    draw_due_chart();
    config_.faults.push_back(fault);
    fault_fired_on_.push_back(-1);
    fault_block_.push_back(ResolveBlock(fault, page_.size(), config_.block_size));
}

// Leaves sheets_fed_ as it is, so the sheet numbers for jam and open cover go on counting across a
// refill.
void DeviceModel::set_sheets(int sheets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sheets_left_ = sheets;
}

// The sheet that failed was never taken off sheets_left_, so the next scan command tries it again.
void DeviceModel::clear_feeder_error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    feeder_error_ = 0;
}

int DeviceModel::sheets_left() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sheets_left_;
}

int DeviceModel::pages_started() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pages_started_;
}

int DeviceModel::lock_attempts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lock_attempts_;
}

bool DeviceModel::locked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_;
}

// Stays available after the page has ended, until the next page starts.
Bytes DeviceModel::last_page() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return page_;
}

// Holds the latest request even if it was refused and no page came of it.
SCANINFO DeviceModel::last_scan_info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_info_;
}

} // namespace tamrik_sim
