#include "tools/sim/device_model.h"

#include <stdlib.h>
#include <string.h>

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

constexpr uint32_t kDefaultHugeBlock = 0x80000000u;
constexpr uint32_t kDefaultOversizeBlock = 65536 + 4096;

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

} // namespace

std::optional<Fault> ParseFault(const std::string &text, std::string *error)
{
    static const struct {
        const char *name;
        FaultKind kind;
    } kinds[] = {
        {"silence", FaultKind::Silence},
        {"drop", FaultKind::Drop},
        {"wrong-first-byte", FaultKind::WrongFirstByte},
        {"huge-block", FaultKind::HugeBlock},
        {"oversize-block", FaultKind::OversizeBlock},
        {"bad-page-end", FaultKind::BadPageEnd},
    };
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
    for (const auto &k : kinds) {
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
    if (!where.empty()) {
        const size_t dot = where.find('.');
        unsigned long page = 0, block = 0;
        if (!number(where.substr(0, dot), &page))
            return fail("bad page");
        if (dot != std::string::npos && !number(where.substr(dot + 1), &block))
            return fail("bad block");
        f.page = static_cast<int>(page);
        f.block = static_cast<int>(block);
    }
    if (!arg.empty()) {
        unsigned long v = 0;
        if (!number(arg, &v) || v > 0xFFFFFFFFul)
            return fail("bad value");
        f.arg = static_cast<uint32_t>(v);
    }
    return f;
}

DeviceModel::DeviceModel(DeviceConfig config) : config_(std::move(config))
{
    sheets_left_ = config_.sheets;
    if (config_.block_size == 0)
        config_.block_size = 1;
    fault_fired_on_.assign(config_.faults.size(), -1);
}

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
        const size_t need =
            input_[1] == VELKOR_CMD_SCANINFO ? sizeof(ScanInfoCmd) : sizeof(ScanCmd);
        if (input_.size() < need)
            return;
        Bytes cmd(input_.begin(), input_.begin() + static_cast<long>(need));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(need));
        handle_command(cmd);
    }
}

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
            answer(status_answer(kBusy));
        } else if (lock_attempts_ <= config_.busy_locks + config_.warmup_locks) {
            answer(status_answer(kWarmingUp, config_.warmup_seconds));
        } else {
            locked_ = true;
            answer(status_answer(kOk));
        }
        break;
    }
    case VELKOR_CMD_UNLOCK:
        locked_ = false;
        answer(status_answer(kOk));
        break;
    case VELKOR_CMD_ADF:
        answer(record8(VELKOR_RSP_STATUS, kOk, adf_state(), 0, 0));
        break;
    case VELKOR_CMD_ABORT:
        // Whatever was still to come of the page is dropped and a page end
        // says the scan stopped. Once the page end is out there is nothing to
        // stop and nothing is said.
        if (streaming_) {
            streaming_ = false;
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
            const int channels = info.nDataType == 4 ? 3 : 1;
            page_ =
                EncodeChartJpeg(static_cast<int>(info.nXExtent), static_cast<int>(info.nYExtent),
                                channels, static_cast<int>(info.nXResolution),
                                static_cast<int>(info.nYResoultion), config_.jpeg_quality);
        }
    }
    page_offset_ = 0;
    blocks_sent_ = 0;
    streaming_ = true;
}

const Fault *DeviceModel::take_fault(FaultKind kind, int block)
{
    for (size_t i = 0; i < config_.faults.size(); ++i) {
        const Fault &f = config_.faults[i];
        if (f.kind != kind || fault_fired_on_[i] == pages_started_)
            continue;
        if (f.page != 0 && f.page != pages_started_)
            continue;
        if (kind != FaultKind::BadPageEnd && f.block != block)
            continue;
        fault_fired_on_[i] = pages_started_;
        return &f;
    }
    return nullptr;
}

std::optional<Output> DeviceModel::next_page_output()
{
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
        size_t size = config_.block_size;
        if (const Fault *f = take_fault(FaultKind::OversizeBlock, blocks_sent_))
            size = f->arg != 0 ? f->arg : kDefaultOversizeBlock;
        const size_t n = std::min(size, page_.size() - page_offset_);
        Bytes out = record8(VELKOR_RSP_DATA, 0, 0, 0, static_cast<uint32_t>(n));
        out.insert(out.end(), page_.begin() + static_cast<long>(page_offset_),
                   page_.begin() + static_cast<long>(page_offset_ + n));
        page_offset_ += n;
        ++blocks_sent_;
        return send(std::move(out));
    }

    uint8_t flag = kOk;
    if (const Fault *f = take_fault(FaultKind::BadPageEnd, 0))
        flag = static_cast<uint8_t>(f->arg != 0 ? f->arg : kError);
    streaming_ = false;
    return send(page_end(flag));
}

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
    locked_ = false;
    streaming_ = false;
    pending_.clear();
    input_.clear();
}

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

void DeviceModel::clear_record()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    commands_.clear();
}

void DeviceModel::script(uint8_t command_id, std::vector<Bytes> answers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &q = scripts_[command_id];
    for (auto &a : answers)
        q.push_back(std::move(a));
}

void DeviceModel::set_next_page(Bytes payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_page_ = std::move(payload);
}

void DeviceModel::inject(Bytes bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(send(std::move(bytes)));
}

void DeviceModel::add_fault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.faults.push_back(fault);
    fault_fired_on_.push_back(-1);
}

void DeviceModel::set_sheets(int sheets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sheets_left_ = sheets;
}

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

Bytes DeviceModel::last_page() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return page_;
}

SCANINFO DeviceModel::last_scan_info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_info_;
}

} // namespace tamrik_sim
