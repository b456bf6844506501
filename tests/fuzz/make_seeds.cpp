/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Writes the seed corpora of fuzz_device_exchange, fuzz_page_decode,
// fuzz_ink_measure, fuzz_usb_device_id, fuzz_control_option and
// fuzz_net_answer into the corpus folder given as the only argument:
//
//   cmake --build build-fuzz --target fuzz_make_seeds
//   build-fuzz/tests/fuzz/fuzz_make_seeds tests/fuzz/corpus
//
// The device's part of an exchange comes from the simulator's device model:
// each operation of a seed sends the model the commands the driver sends for
// it, and what the model answers goes into the segment of the connection the
// operation runs on. Like a real device on a fast link, the model's page is
// taken in as fast as it comes, unless a seed stops the device after some
// blocks (a cancel in the middle of a page).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_exchange.h"
#include "jpeg_fixture.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/test_chart.h"
#include "velkor_handle.h"
#include "velkor_wire.h"

namespace
{

using tamrik_sim::Bytes;
using tamrik_sim::DeviceConfig;
using tamrik_sim::DeviceModel;
using tamrik_sim::Fault;
using tamrik_sim::FaultKind;
using tamrik_sim::Output;
using namespace device_exchange;

// The harness asks for a 64 x 48 page at 300 dpi; its argument picks
// source and mode as here.
constexpr unsigned kFlatbedColour = 2 << 1;
constexpr unsigned kFlatbedGray = 1 << 1;
constexpr unsigned kFeederGray = 1 | 1 << 1;

SCANINFO scan_info(unsigned argument)
{
    SCANINFO info;
    memset(&info, 0, sizeof info);
    info.nScanSrc = argument & 1;
    const unsigned colour = (argument >> 1) & 3;
    info.nDataType = colour == 0 || colour == 1 ? 2 : 4;
    info.nXResolution = 300;
    info.nYResoultion = 300;
    info.nXExtent = 64;
    info.nYExtent = 48;
    return info;
}

// The device's side of one seed, built operation by operation.
class Exchange
{
  public:
    explicit Exchange(DeviceConfig config = {}) : model_(std::move(config)) {}

    DeviceModel &model()
    {
        return model_;
    }

    void open()
    {
        ops_.push_back(op(kOpen));
        connect();
        // Busy and warming up: the driver hangs up and tries again.
        for (int retry = 0; retry < 30 && waiting(command(VELKOR_CMD_LOCK)); ++retry)
            connect();
    }
    void adf_status()
    {
        ops_.push_back(op(kAdfStatus));
        command(VELKOR_CMD_ADF);
    }
    // blocks: how many outputs of the page the device gets out before the
    // next command; all of them when not given.
    void start(unsigned argument, std::optional<int> blocks = std::nullopt)
    {
        ops_.push_back(op(kStart, argument));
        const SCANINFO info = scan_info(argument);
        Bytes extra(reinterpret_cast<const uint8_t *>(&info),
                    reinterpret_cast<const uint8_t *>(&info) + sizeof info);
        command(VELKOR_CMD_SCANINFO, extra, blocks ? *blocks + 1 : -1);
        held_ = blocks.has_value();
    }
    void scan_to_file(unsigned argument = 0)
    {
        ops_.push_back(op(kScanToFile, argument));
        take_page();
    }
    void scan_bands(unsigned argument = 0)
    {
        ops_.push_back(op(kScanBands, argument));
        take_page();
    }
    void cancel()
    {
        ops_.push_back(op(kCancel));
        held_ = false;
        command(VELKOR_CMD_ABORT);
        unlock();
    }
    void close()
    {
        ops_.push_back(op(kClose));
        unlock();
    }
    void raw(Op what, unsigned argument = 0)
    {
        ops_.push_back(op(what, argument));
        switch (what) {
        case kLock:
            command(VELKOR_CMD_LOCK);
            break;
        case kUnlock:
            unlock();
            break;
        case kAbort:
            command(VELKOR_CMD_ABORT);
            break;
        default:
            take_page();
            break;
        }
    }

    Bytes input() const
    {
        return Encode(ops_, segments_);
    }

  private:
    void connect()
    {
        if (!segments_.empty())
            model_.disconnected();
        segments_.emplace_back();
        dropped_ = false;
    }

    // Sends a command and takes in what the device says: `outputs` of them,
    // or all it has (-1). Returns the first 8 bytes that came.
    Bytes command(uint8_t id, const Bytes &extra = {}, int outputs = -1)
    {
        Bytes cmd = {VELKOR_CMD_HEAD, id, 0, 0, 0, 0, 0, 0};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        model_.host_bytes(cmd.data(), cmd.size());
        const size_t before = segments_.back().size();
        take(outputs);
        const Bytes &s = segments_.back();
        return Bytes(s.begin() + static_cast<long>(before),
                     s.begin() + static_cast<long>(std::min(s.size(), before + 8)));
    }

    void take(int outputs)
    {
        for (int n = 0; outputs < 0 || n < outputs; ++n) {
            std::optional<Output> o = model_.next_output();
            if (!o)
                return;
            if (o->kind == Output::Drop)
                dropped_ = true;
            if (o->kind == Output::Send && !dropped_)
                segments_.back().insert(segments_.back().end(), o->bytes.begin(), o->bytes.end());
        }
    }

    // The rest of the page, unless the device is held back for a cancel.
    void take_page()
    {
        if (!held_)
            take(-1);
    }

    void unlock()
    {
        // Up to three attempts while the answer is neither "unlocked" nor a
        // feeder error.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int code = status_code(command(VELKOR_CMD_UNLOCK));
            if (code == 0 || code == 106 || code == 107)
                return;
        }
    }

    // The device code the protocol reads from a status answer.
    static int status_code(const Bytes &answer)
    {
        if (answer.size() < 8)
            return 100;
        if (answer[2] == 15)
            return 107;
        if (answer[2] == 14)
            return 106;
        return answer[0] == VELKOR_RSP_STATUS ? answer[1] : 15;
    }
    static bool waiting(const Bytes &answer)
    {
        const int code = status_code(answer);
        return code == 2 || code == 3;
    }

    DeviceModel model_;
    std::vector<uint8_t> ops_;
    std::vector<Bytes> segments_;
    bool dropped_ = false;
    bool held_ = false;
};

DeviceConfig with_fault(FaultKind kind, uint32_t arg = 0, int block = 0, DeviceConfig c = {})
{
    Fault f;
    f.kind = kind;
    f.arg = arg;
    f.block = block;
    c.faults.push_back(f);
    return c;
}

// A flatbed page start to end.
Bytes flatbed_page(DeviceConfig config, unsigned mode = kFlatbedColour,
                   std::optional<Bytes> page = std::nullopt)
{
    Exchange e(std::move(config));
    if (page)
        e.model().set_next_page(*page);
    e.open();
    e.start(mode);
    e.scan_to_file();
    e.close();
    return e.input();
}

// A chart page larger than the driver's 64 KiB buffer.
Bytes large_page()
{
    return tamrik_sim::EncodeChartJpeg(800, 600, 3, 300, 300, 95);
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    if (!fixture::write_file(path, bytes)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    return true;
}

struct Seed {
    const char *name;
    Bytes input;
};

std::vector<Seed> exchange_seeds()
{
    std::vector<Seed> seeds;
    seeds.push_back({"flatbed-colour", flatbed_page({})});
    seeds.push_back({"flatbed-gray", flatbed_page({}, kFlatbedGray)});
    seeds.push_back({"page-end-flag-9",
                     flatbed_page(with_fault(FaultKind::BadPageEnd, 9, tamrik_sim::kBlockLast))});
    seeds.push_back({"page-end-flag-15",
                     flatbed_page(with_fault(FaultKind::BadPageEnd, 15, tamrik_sim::kBlockLast))});
    seeds.push_back({"wrong-first-byte", flatbed_page(with_fault(FaultKind::WrongFirstByte, 'x'))});
    // 2^31: a negative size, skipped; just below it: a block that never comes.
    seeds.push_back({"huge-block", flatbed_page(with_fault(FaultKind::HugeBlock, 0x80000000u))});
    seeds.push_back(
        {"huge-block-positive", flatbed_page(with_fault(FaultKind::HugeBlock, 0x7FFFFFF0u))});
    seeds.push_back({"block-above-64k", flatbed_page(with_fault(FaultKind::OversizeBlock, 69632),
                                                     kFlatbedColour, large_page())});
    seeds.push_back({"drop-in-page", flatbed_page(with_fault(FaultKind::Drop, 0, 1))});
    {
        DeviceConfig c;
        c.busy_locks = 2;
        c.warmup_locks = 1;
        seeds.push_back({"busy-lock", flatbed_page(c)});
    }
    {
        DeviceConfig c;
        c.sheets = 2;
        Exchange e(c);
        e.open();
        e.adf_status();
        e.start(kFeederGray);
        e.scan_to_file();
        e.start(kFeederGray);
        e.scan_to_file();
        e.adf_status();
        e.start(kFeederGray);
        e.scan_to_file();
        e.close();
        seeds.push_back({"feeder-two-sheets", e.input()});
    }
    for (const bool jam : {true, false}) {
        DeviceConfig c;
        c.sheets = 2;
        (jam ? c.jam_at_sheet : c.cover_open_at_sheet) = 2;
        Exchange e(c);
        e.open();
        e.adf_status();
        e.start(kFeederGray);
        e.scan_to_file();
        e.start(kFeederGray);
        e.adf_status();
        e.close();
        seeds.push_back({jam ? "feeder-jam" : "feeder-cover-open", e.input()});
    }
    {
        Exchange e;
        e.model().set_next_page(large_page());
        e.open();
        e.start(kFlatbedColour);
        e.scan_bands();
        e.close();
        seeds.push_back({"bands", e.input()});
    }
    {
        // Between two blocks, and in the middle of one larger than a band.
        Exchange between;
        between.model().set_next_page(large_page());
        between.open();
        between.start(kFlatbedColour, 2);
        between.scan_bands(2);
        between.cancel();
        seeds.push_back({"cancel-in-page", between.input()});
        Exchange inside(with_fault(FaultKind::OversizeBlock, 69632, 1));
        inside.model().set_next_page(large_page());
        inside.open();
        inside.start(kFlatbedColour, 2);
        inside.scan_bands(2);
        inside.cancel();
        seeds.push_back({"cancel-in-block", inside.input()});
    }
    {
        Exchange e;
        e.open();
        e.start(kFlatbedColour);
        e.scan_to_file(8);
        e.cancel();
        seeds.push_back({"cancel-before-page", e.input()});
    }
    {
        Exchange e;
        e.open();
        e.start(kFlatbedGray);
        e.raw(kPollStatus);
        e.raw(kReadData, 2); // 8 bytes
        e.raw(kPollStatus);
        e.raw(kAbort);
        e.raw(kUnlock);
        e.raw(kDropChannel);
        seeds.push_back({"protocol-reads", e.input()});
    }
    // Truncation: the good page cut inside a data block and inside a record.
    const Bytes good = flatbed_page({});
    seeds.push_back({"truncated-in-block", Bytes(good.begin(), good.begin() + 200)});
    seeds.push_back({"truncated-in-record", Bytes(good.begin(), good.begin() + 32)});
    return seeds;
}

std::vector<uint8_t> chart_pixels(int width, int height, int channels)
{
    std::vector<uint8_t> pixels(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        tamrik_sim::ChartRow(y, width, height, channels,
                             pixels.data() + size_t(y) * width * channels);
    return pixels;
}

// An input of fuzz_page_decode: the file, decoded as the scan path does with
// a page of width x height asked of the device, or (whole_file) with
// velkor_sane_decompress.
Bytes decode_input(const Bytes &file, uint32_t width, uint32_t height, bool whole_file = false)
{
    const uint32_t w = width - 1, h = height - 1;
    Bytes in = {static_cast<uint8_t>(whole_file ? 1 : 0), static_cast<uint8_t>(w),
                static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                static_cast<uint8_t>(h >> 8)};
    in.insert(in.end(), file.begin(), file.end());
    return in;
}

std::vector<Seed> decode_seeds()
{
    std::vector<Seed> seeds;
    const Bytes gray = tamrik_sim::EncodeChartJpeg(64, 48, 1, 300, 300, 85);
    const Bytes rgb = tamrik_sim::EncodeChartJpeg(64, 48, 3, 300, 300, 85);
    seeds.push_back({"chart-gray", decode_input(gray, 64, 48)});
    seeds.push_back({"chart-rgb", decode_input(rgb, 64, 48)});
    seeds.push_back({"chart-rgb-odd-size",
                     decode_input(tamrik_sim::EncodeChartJpeg(37, 21, 3, 600, 600, 50), 40, 21)});
    seeds.push_back(
        {"chart-rgb-progressive",
         decode_input(fixture::encode_jpeg(chart_pixels(48, 32, 3), 48, 32, 3, 85, true), 48, 32)});
    seeds.push_back(
        {"chart-gray-progressive",
         decode_input(fixture::encode_jpeg(chart_pixels(48, 32, 1), 48, 32, 1, 85, true), 48, 32)});
    // The frame is larger than the page asked for: refused before any block.
    seeds.push_back({"frame-wider-than-asked", decode_input(rgb, 63, 48)});
    seeds.push_back({"frame-taller-than-asked", decode_input(gray, 64, 47)});
    // Four components: no place in a page image.
    std::vector<uint8_t> cmyk(16 * 16 * 4, 0x40);
    seeds.push_back({"cmyk", decode_input(fixture::encode_jpeg(cmyk, 16, 16, 4), 16, 16)});
    seeds.push_back({"one-pixel", decode_input(fixture::encode_jpeg({0x80}, 1, 1, 1), 1, 1)});
    seeds.push_back(
        {"truncated",
         decode_input(Bytes(rgb.begin(), rgb.begin() + static_cast<long>(rgb.size() / 2)), 64,
                      48)});
    seeds.push_back({"header-only", decode_input(Bytes(rgb.begin(), rgb.begin() + 2), 64, 48)});
    seeds.push_back({"whole-file-rgb", decode_input(rgb, 64, 48, true)});
    seeds.push_back(
        {"whole-file-truncated",
         decode_input(Bytes(rgb.begin(), rgb.begin() + static_cast<long>(rgb.size() / 3)), 64, 48,
                      true)});
    return seeds;
}

// The inputs of fuzz_ink_measure: those of fuzz_page_decode (the same page
// header, whose first byte here chooses the resolution and the pieces), and
// blank sheets of the simulator, which the measure takes to their end.
std::vector<Seed> ink_seeds()
{
    std::vector<Seed> seeds = decode_seeds();
    const struct {
        const char *name;
        int width, height, channels, xdpi, ydpi;
        uint8_t choice;
    } blank[] = {
        {"blank-gray-300dpi", 300, 400, 1, 300, 300, 0},
        {"blank-rgb-600dpi-in-pieces", 400, 300, 3, 600, 600, 1 | 1 << 2},
        {"blank-gray-1200x600dpi", 600, 200, 1, 1200, 600, 2},
    };
    for (const auto &b : blank) {
        Bytes in = decode_input(
            tamrik_sim::EncodeBlankSheetJpeg(b.width, b.height, b.channels, b.xdpi, b.ydpi, 85),
            uint32_t(b.width), uint32_t(b.height));
        in[0] = b.choice;
        seeds.push_back({b.name, in});
    }
    return seeds;
}

Bytes device_id_input(size_t bufSize, const Bytes &reply)
{
    const size_t n = bufSize - 2;
    Bytes in = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n >> 16)};
    in.insert(in.end(), reply.begin(), reply.end());
    return in;
}

Bytes id_reply(uint8_t hi, uint8_t lo, size_t text)
{
    const char id[] = "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;CLS:PRINTER;DES:Tamrik TM-4010f;";
    Bytes r = {hi, lo};
    for (size_t i = 0; i < text; ++i)
        r.push_back(static_cast<uint8_t>(id[i % (sizeof id - 1)]));
    return r;
}

std::vector<Seed> device_id_seeds()
{
    return {
        {"big-endian", device_id_input(1024, id_reply(0x00, 0x44, 68))},
        {"little-endian", device_id_input(1024, id_reply(0x44, 0x00, 68))},
        {"too-long-both-ways", device_id_input(1024, id_reply(0xFF, 0xFF, 1022))},
        {"prefix-beyond-reply", device_id_input(1024, id_reply(0x00, 0x40, 10))},
        {"small-buffer", device_id_input(20, id_reply(0x00, 0x44, 68))},
        {"size-above-16-bits", device_id_input(65538, id_reply(0x00, 0x44, 68))},
        {"empty-reply", device_id_input(1024, {})},
    };
}

// --- fuzz_net_answer: agents' answers, made by the simulator's own codec ---

const char kSysNameOid[] = "1.3.6.1.2.1.1.5.0";
const char kObjectIdOid[] = "1.3.6.1.2.1.1.2.0";
const char kDeviceIdOid[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
const char kSerialOid[] = "1.3.6.1.2.1.43.5.1.1.17.1";

Bytes tlv(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(content.size() >> 8));
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A GetRequest for these objects (community rdcomm) with this request id
// (the INTEGER's content).
Bytes get_request(const std::vector<std::string> &oids, const Bytes &requestId)
{
    Bytes list;
    for (const std::string &oid : oids) {
        Bytes binding = tlv(0x06, tamrik_sim::ber::EncodeOid(oid));
        binding.push_back(0x05);
        binding.push_back(0x00);
        const Bytes one = tlv(0x30, binding);
        list.insert(list.end(), one.begin(), one.end());
    }
    Bytes pdu = tlv(0x02, requestId);
    for (const Bytes &more : {tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)})
        pdu.insert(pdu.end(), more.begin(), more.end());
    Bytes message = tlv(0x02, {0});
    for (const Bytes &more : {tlv(0x04, {'r', 'd', 'c', 'o', 'm', 'm'}), tlv(0xA0, pdu)})
        message.insert(message.end(), more.begin(), more.end());
    return tlv(0x30, message);
}

using Objects = std::map<std::string, tamrik_sim::SnmpValue>;

Objects printer_objects()
{
    return {
        {kSysNameOid, {false, "TM-4010f"}},
        {kObjectIdOid, {true, "1.3.6.1.4.1.90533.7.1"}},
        {kDeviceIdOid, {false, "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;"}},
        {kSerialOid, {false, "TM4010F-SIM-0001"}},
    };
}

// The simulator's answer to a request for these objects; the fuzz target's
// first byte 0 asks with the request id the seeds answer (0x1234).
Bytes answer_input(const std::vector<std::string> &oids, const Objects &objects,
                   const Bytes &requestId = {0x12, 0x34})
{
    const Bytes request = get_request(oids, requestId);
    const auto answer = tamrik_sim::ber::Answer(request.data(), request.size(), "rdcomm", objects);
    Bytes in = {0};
    if (answer)
        in.insert(in.end(), answer->begin(), answer->end());
    return in;
}

std::vector<Seed> net_answer_seeds()
{
    const std::vector<std::string> asked = {kSysNameOid, kObjectIdOid, kDeviceIdOid, kSerialOid};
    Objects controls = printer_objects();
    controls[kSysNameOid].text = "TM\n\x1b[2Kdevice `tamrik:socket://10.0.0.1' is a fake";
    controls[kDeviceIdOid].text = "MFG:Tam\trik;MDL:TM-4010f\r\n\x1b[1m;";
    controls[kSerialOid].text = std::string("SN\0\x7f\xc3\xa4", 6);
    Objects oid_text = printer_objects();
    oid_text[kObjectIdOid] = {false, "1.3.6.1.4.1.90417\t1\n"};
    Objects long_oid = printer_objects();
    long_oid[kObjectIdOid].text = "1.3.6.1.4.1.90417";
    while (long_oid[kObjectIdOid].text.size() < 137)
        long_oid[kObjectIdOid].text += ".12345";
    Objects no_serial = printer_objects();
    no_serial.erase(kSerialOid);
    return {
        {"answer", answer_input(asked, printer_objects())},
        {"another-order",
         answer_input({kSerialOid, kDeviceIdOid, kSysNameOid, kObjectIdOid}, printer_objects())},
        {"four-times-sysobjectid",
         answer_input({kObjectIdOid, kObjectIdOid, kObjectIdOid, kObjectIdOid}, printer_objects())},
        {"another-request-id", answer_input(asked, printer_objects(), {0x43, 0x21})},
        {"request-id-0", answer_input(asked, printer_objects(), {0x00})},
        {"control-characters", answer_input(asked, controls)},
        {"object-id-as-text", answer_input(asked, oid_text)},
        {"overlong-object-id", answer_input(asked, long_oid)},
        {"no-serial", answer_input(asked, no_serial)},
    };
}

// One call of fuzz_control_option: option, action, flags, value.
struct OptionCall {
    uint8_t option;
    uint8_t action;
    uint8_t flags;
    Bytes value;
};

Bytes option_calls(uint8_t setup, const std::vector<OptionCall> &calls)
{
    Bytes in = {setup};
    for (const OptionCall &c : calls) {
        in.insert(in.end(), {c.option, c.action, c.flags, static_cast<uint8_t>(c.value.size())});
        in.insert(in.end(), c.value.begin(), c.value.end());
    }
    return in;
}

Bytes text(const char *t)
{
    return Bytes(t, t + strlen(t) + 1);
}

Bytes word(int32_t w)
{
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
            static_cast<uint8_t>(w >> 24)};
}

std::vector<Seed> option_seeds()
{
    constexpr uint8_t kGet = 0, kSet = 1, kAuto = 2;
    constexpr uint8_t kFeeder = 1, kRightRear = 2, kSimpleScan = 4;
    const Bytes nothing;
    return {
        {"feeder-switch",
         option_calls(kFeeder, {{OPT_SOURCE, kSet, 0, text("Automatic Document Feeder")},
                                {OPT_PAPERSIZE, kSet, 0, text("4x6 in")},
                                {OPT_RESOLUTION, kSet, 0, word(1200)},
                                {OPT_SOURCE, kSet, 0, text("Flatbed")},
                                {OPT_PAPERSIZE, kGet, 0, nothing}})},
        {"right-rear-area",
         option_calls(kRightRear, {{OPT_PAPERSIZE, kSet, 0, text("Letter (8.5 x 11 in)")},
                                   {OPT_TL_X, kSet, 0, word(SANE_FIX(10))},
                                   {OPT_BR_X, kSet, 0, word(SANE_FIX(200))},
                                   {OPT_BR_Y, kSet, 0, word(SANE_FIX(100))},
                                   {OPT_WIDTH, kSet, 0, word(-1)},
                                   {OPT_HEIGHT, kSet, 0, word(INT32_MIN)}})},
        {"modes", option_calls(kFeeder | kSimpleScan,
                               {{OPT_MODE, kSet, 0, text("Gray")},
                                {OPT_MODE, kSet, 0, text("Black & White")},
                                {OPT_MODE, kSet, 0, text("Automatic Document Feeder")},
                                {OPT_MODE, kGet, 0, nothing}})},
        // A value as long as the option's room, without a terminator.
        {"unterminated", option_calls(kFeeder, {{OPT_SOURCE, kSet, 0, Bytes(40, 'A')},
                                                {OPT_PAPERSIZE, kSet, 0, Bytes(40, 'C')},
                                                {OPT_MODE, kSet, 0, Bytes(40, 'G')}})},
        // In C any int is an action; 7 is also none of the enum type's values in C++.
        {"unknown-action", option_calls(kFeeder, {{OPT_RESOLUTION, 7, 0, word(600)},
                                                  {OPT_SOURCE, 0xFF, 0, text("Flatbed")}})},
        {"outside", option_calls(0, {{0xF0, kGet, 0, nothing},
                                     {0xF1, kSet, 0, word(5)},
                                     {OPT_RESOLUTION, 3, 0, word(600)},
                                     {OPT_RESOLUTION, kAuto, 0, nothing},
                                     {OPT_NUM_OPTS, kSet, 0, word(99)},
                                     {OPT_SOURCE, kSet, 2, nothing},
                                     {OPT_PREVIEW, kSet, 1, word(1)},
                                     {OPT_TL_Y, kSet, 4, word(0)}})},
    };
}

bool write_corpus(const std::string &root, const char *target, const std::vector<Seed> &seeds)
{
    const std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    bool ok = true;
    for (const Seed &s : seeds)
        ok = write_file(dir + "/" + s.name, s.input) && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    bool ok = write_corpus(root, "fuzz_device_exchange", exchange_seeds());
    ok = write_corpus(root, "fuzz_page_decode", decode_seeds()) && ok;
    ok = write_corpus(root, "fuzz_ink_measure", ink_seeds()) && ok;
    ok = write_corpus(root, "fuzz_usb_device_id", device_id_seeds()) && ok;
    ok = write_corpus(root, "fuzz_control_option", option_seeds()) && ok;
    ok = write_corpus(root, "fuzz_net_answer", net_answer_seeds()) && ok;
    return ok ? 0 : 1;
}
