/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "protocol/scanner.h"

#include <string.h>
#include <sys/timeb.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include "common/debugtool.h"
#include "common/device_facts.h"
#include "common/timings.h"
#include "transport/channel.h"
#include "transport/default_channel.h"

namespace
{

using tamrik::Channel;
using tamrik::Timing;

constexpr size_t kAbortDrainBufferSize = 32768;

time_t system_now()
{
    return time(nullptr);
}

int system_minutes_west()
{
    struct timeb tb;
    memset(&tb, 0, sizeof tb);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ftime(&tb);
#pragma GCC diagnostic pop
    return tb.timezone;
}

const tamrik::ScanInfoClock kSystemClock = {system_now, system_minutes_west};
// Where the time of the scan information comes from: a setting of the
// process, which tests change.
std::atomic<const tamrik::ScanInfoClock *> gScanInfoClock{&kSystemClock};

// Records and data blocks count only when they travel whole. The network
// channel hands over what arrived before the peer closed its side; part of
// an answer read as a whole one would fill the rest with zeros (a "locked",
// a "no paper"), and part of a block would put stale bytes into the page.
bool read_whole(Channel &ch, void *buffer, size_t size, unsigned int timeout_second)
{
    return ch.Read(static_cast<unsigned char *>(buffer), size, timeout_second) == size;
}

bool write_whole(Channel &ch, const void *data, size_t size, unsigned int timeout_second)
{
    return ch.Write(static_cast<const unsigned char *>(data), size, timeout_second) == size;
}

unsigned int command_write_s()
{
    return static_cast<unsigned int>(Timing().command_write_s);
}

bool write_command(Channel &ch, unsigned char id)
{
    ScanCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmdHEAD = VELKOR_CMD_HEAD;
    cmd.cmdID = id;
    return write_whole(ch, &cmd, sizeof cmd, command_write_s());
}

// The one reader of StatusRsp answers.
DEVSTATUS get_cmd_status(Channel &ch, int timeout_second)
{
    StatusRsp rsp;
    memset(&rsp, 0, sizeof rsp);
    if (!read_whole(ch, &rsp, sizeof rsp, static_cast<unsigned int>(timeout_second)))
        return STATUS_Timeout;

    DEVSTATUS status =
        rsp.cmdID == VELKOR_RSP_STATUS ? static_cast<DEVSTATUS>(rsp.status) : STATUS_ERROR;
    DBG_INFO("get_cmd_status: cmdID=0x%02x status=0x%02x  ADFStatus = 0x%02x "
             "warmLeftTime=0x%02x\n",
             rsp.cmdID, rsp.status, rsp.ADFStatus, rsp.WarmLeftTime);

    // The feeder state wins over whatever the status byte says.
    if (rsp.ADFStatus == STATUS_ADF_JAM)
        status = STATUS_Error_ADF_Jam;
    else if (rsp.ADFStatus == STATUS_ADF_COVER_OPEN)
        status = STATUS_Error_ADF_CoverOpen;
    return status;
}

// What is left of the drain's time and bytes.
class DrainBudget
{
  public:
    explicit DrainBudget(int seconds)
        : deadline_(Clock::now() + std::chrono::seconds(seconds)), step_(Timing().abort_read_s),
          most_bytes_(Timing().abort_drain_bytes)
    {
    }
    // The time-out of the next read: the drain's own, or what is left of the
    // whole when that is shorter; 0 when the time or the bytes are used up.
    int next_wait() const
    {
        if (bytes_ >= most_bytes_)
            return 0;
        const auto left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        return seconds < step_ ? static_cast<int>(seconds) : step_;
    }
    void take(size_t bytes)
    {
        bytes_ += bytes;
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline_;
    const int step_;
    const size_t most_bytes_;
    size_t bytes_ = 0;
};

} // namespace

namespace tamrik
{

void SetScanInfoClock(const ScanInfoClock *clock)
{
    gScanInfoClock.store(clock != nullptr ? clock : &kSystemClock);
}

bool ScannerOpen(Channel &ch, const VELKOR_Scanner &scanner)
{
    DBG_INFO("Run into scanner_open\n");
    return ch.Open(scanner);
}

void ScannerClose(Channel &ch)
{
    DBG_INFO("Run into scanner_close\n");
    ch.Close();
}

DEVSTATUS Lock(Channel &ch)
{
    DBG_INFO("Run into scanner_lock\n");
    if (!write_command(ch, VELKOR_CMD_LOCK))
        return STATUS_Timeout;

    const DEVSTATUS status = get_cmd_status(ch, Timing().status_read_s);
    switch (status) {
    case STATUS_USEWITHOUTLOCK:
        DBG_INFO("scanner:busy\n");
        break;
    case STATUS_WARMINGUP:
        DBG_INFO("scanner:warming up,please wait a moment!\n");
        break;
    case STATUS_Error_ADF_Jam:
        DBG_WARN("scanner:ADF Jamed!\n");
        break;
    case STATUS_Error_ADF_CoverOpen:
        DBG_WARN("scanner:ADF Cover open!\n");
        break;
    default:
        break;
    }
    return status;
}

DEVSTATUS UnlockOnce(Channel &ch, int timeout_seconds)
{
    DBG_INFO("Run into scanner_unlock\n");
    if (!write_command(ch, VELKOR_CMD_UNLOCK))
        return STATUS_Timeout;
    return get_cmd_status(ch, timeout_seconds);
}

DEVSTATUS Unlock(Channel &ch, bool give_up_on_silence)
{
    DBG_INFO("Run into scanner_unlock\n");
    const Timings &t = Timing();
    DEVSTATUS status = STATUS_Timeout;
    for (int attempt = 0; attempt < t.unlock_attempts; ++attempt) {
        if (!write_command(ch, VELKOR_CMD_UNLOCK))
            return STATUS_Timeout;
        status = get_cmd_status(ch, t.status_read_s);
        if (status == STATUS_Error_ADF_Jam) {
            DBG_WARN("scanner:ADF Jamed!\n");
            return status;
        }
        if (status == STATUS_Error_ADF_CoverOpen) {
            DBG_WARN("scanner:ADF Cover open!\n");
            return status;
        }
        if (status == STATUS_OK || (give_up_on_silence && status == STATUS_Timeout))
            return status;
        usleep(static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t.unlock_pause).count()));
    }
    return status;
}

STATUS_ADF AdfStatus(Channel &ch)
{
    if (!write_command(ch, VELKOR_CMD_ADF))
        return STATUS_ADF_PAPER_EXIST;

    ADFStatusRsp rsp;
    memset(&rsp, 0, sizeof rsp);
    if (!read_whole(ch, &rsp, sizeof rsp, static_cast<unsigned int>(Timing().feeder_read_s)))
        return STATUS_ADF_PAPER_EXIST;
    if (rsp.cmdID != VELKOR_RSP_STATUS || rsp.status != 0)
        return STATUS_ADF_PAPER_EXIST;
    return static_cast<STATUS_ADF>(rsp.adfStatus);
}

DEVSTATUS SetParameters(Channel &ch, const SCANINFO &info)
{
    ScanInfoCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmdHEAD = VELKOR_CMD_HEAD;
    cmd.cmdID = VELKOR_CMD_SCANINFO;
    cmd.dataLength = 0;
    memcpy(&cmd.scanInfo, &info, sizeof info);
    if (!write_whole(ch, &cmd, sizeof cmd, command_write_s()))
        return STATUS_Timeout;
    return get_cmd_status(ch, Timing().status_read_s);
}

bool ReadScanStatus(Channel &ch, ScanStatus *status, int timeout_second)
{
    ScanDataRsp rsp;
    memset(&rsp, 0, sizeof rsp);
    if (!read_whole(ch, &rsp, sizeof rsp, static_cast<unsigned int>(timeout_second)))
        return false;

    if (rsp.cmdID == VELKOR_RSP_DATA) {
        status->status = ScanStatus_Scanning;
        // A size of 2^31 or more reads as negative, which callers skip.
        status->data_size = static_cast<int>(rsp.dataSize);
    } else if (rsp.cmdID == VELKOR_RSP_STATUS) {
        status->status = ScanStatus_End;
        status->adfStatus = static_cast<STATUS_ADF>(rsp.adfStatus);
        status->error_code = static_cast<ERROR_CODE>(rsp.flag);
    }
    return true;
}

size_t ReadScanData(Channel &ch, char *buffer, int buffer_size, int timeout_second)
{
    // A negative size would turn into a huge read.
    if (buffer == nullptr || buffer_size <= 0)
        return 0;
    const auto size = static_cast<size_t>(buffer_size);
    return read_whole(ch, buffer, size, static_cast<unsigned int>(timeout_second)) ? size : 0;
}

AbortOutcome AbortScan(Channel &ch, int drain_seconds, int first_answer_seconds)
{
    AbortScanCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmdHEAD = VELKOR_CMD_HEAD;
    cmd.cmdID = VELKOR_CMD_ABORT;
    if (!write_whole(ch, &cmd, sizeof cmd, command_write_s()))
        return AbortOutcome::NotSent;

    // Drop what was already on its way, up to the page end or a silence.
    // On the stack: nothing here may throw out of the C interface.
    std::array<char, kAbortDrainBufferSize> drain{};
    ScanStatus status;
    memset(&status, 0, sizeof status);
    DrainBudget budget(drain_seconds);
    const int step = Timing().abort_read_s;
    // Set when the drain's time or bytes run out while the device is still
    // sending (a read cut short by the deadline counts as such).
    bool cut_off = false;
    for (bool first = true;; first = false) {
        int wait = budget.next_wait();
        // A device that does not answer the abort at all is silent: it is
        // not waited for any longer, and its channel stays as it is.
        if (first && wait > first_answer_seconds) {
            if (!ReadScanStatus(ch, &status, first_answer_seconds)) {
                DBG_WARN("scanner_abort: no answer from the device\n");
                return AbortOutcome::Silent;
            }
        } else if (wait == 0 || !ReadScanStatus(ch, &status, wait)) {
            cut_off = wait < step;
            break;
        }
        if (status.data_size <= 0 || status.status == ScanStatus_End)
            break;
        // A block larger than the drain buffer is taken in buffer-sized pieces.
        size_t left = static_cast<size_t>(status.data_size);
        while (left > 0) {
            const size_t piece = left < drain.size() ? left : drain.size();
            wait = budget.next_wait();
            if (wait == 0 || ReadScanData(ch, drain.data(), static_cast<int>(piece), wait) == 0) {
                cut_off = wait < step;
                break;
            }
            left -= piece;
            budget.take(piece);
        }
        if (left > 0)
            break;
    }
    // What comes next on the channel of a device still sending cannot be
    // told apart from answers: the channel is closed.
    if (cut_off) {
        DBG_WARN("scanner_abort: the device is still sending, closing the channel\n");
        ScannerClose(ch);
        return AbortOutcome::ClosedChannel;
    }
    return AbortOutcome::Drained;
}

SCANINFO BuildScanInfo(const DeviceFacts &facts, const VELKOR_ScanParam &parameter)
{
    const ScanInfoClock *clock = gScanInfoClock.load();
    const int minutes_west = clock->minutes_west();
    const time_t now = clock->now();
    struct tm utc;
    memset(&utc, 0, sizeof utc);
    gmtime_r(&now, &utc);

    const bool gray = parameter.ScanColor == BlackWhite || parameter.ScanColor == Gray;
    const uint32_t data_type = gray ? Gray : TrueColor;
    const uint32_t bits_per_pixel = gray ? 8 : 24;
    const uint32_t bed_height = parameter.ScanSource == ScanSource_Flatbed
                                    ? facts.info_bed_length
                                    : facts.info_feeder_length;

    DBG_INFO("%s: Source=%d, Res=%dx%d, xPos=%d, yPos=%d, W=%d, H=%d, BitPerPixel=%d. exit!\n",
             "ParameterConvert", parameter.ScanSource, parameter.xResolution, parameter.yResolution,
             parameter.Left, parameter.Top, parameter.widthPixel, parameter.heightPixel,
             bits_per_pixel);

    SCANINFO info;
    memset(&info, 0, sizeof info);
    info.nScanSrc = static_cast<uint32_t>(parameter.ScanSource);
    info.nTPA = 0;
    info.nEndorser = 0;
    info.nYear = static_cast<uint16_t>(utc.tm_year + 1900);
    info.nMonth = static_cast<uint8_t>(utc.tm_mon + 1);
    info.nDay = static_cast<uint8_t>(utc.tm_mday);
    info.nHour = static_cast<uint8_t>(utc.tm_hour);
    info.nMinute = static_cast<uint8_t>(utc.tm_min);
    info.nTimeZone = static_cast<uint16_t>(minutes_west);
    info.nBedWidth = facts.info_bed_width;
    info.nBedHeight = bed_height;
    info.nIntensityMin = -127;
    info.nIntensityMax = 127;
    info.nIntensityStep = 1;
    info.nContrastMin = -127;
    info.nContrastMax = 127;
    info.nContrastStep = 1;
    info.nSupportedCompressionType = 1;
    info.nSupportedDataTypes = BlackWhite | Gray | TrueColor;
    info.nWidthInPixels = facts.info_width_pixels;
    info.nWidthInBytes = 0xFFFFFC4Fu;
    info.nLines = 1000;
    info.nDataType = data_type;
    info.nBitsPerPixel = bits_per_pixel;
    info.nIntensity = 0;
    info.nContrast = 0;
    info.nXResolution = parameter.xResolution;
    info.nYResoultion = parameter.yResolution;
    info.nXPosition = parameter.Left;
    info.nYPosition = parameter.Top;
    info.nXExtent = parameter.widthPixel;
    info.nYExtent = parameter.heightPixel;
    info.nDitherPattern = 0;
    info.nNegative = 0;
    info.nMirror = 0;
    info.nAutoback = 0;
    info.nColorDitherPattern = 0;
    info.nToneMap = 0;
    info.nCompression = 1;
    info.nRawDataFormat = 1;
    info.nRawPixelOrder = 0;
    info.nNeedDataAlignment = 1;
    info.nDelayBetweenRead = 0;
    info.nMaximumBufferSize = 0;
    return info;
}

} // namespace tamrik

// --- the exported operations, on the process's default channel -----------------

extern "C" {

SCANINFO ParameterConvert(const VELKOR_ScanParam parameter)
{
    return tamrik::BuildScanInfo(tamrik::FactsOfModel(nullptr), parameter);
}

bool scanner_open(VELKOR_Scanner scanner)
{
    return tamrik::ScannerOpen(tamrik::DefaultChannel(), scanner);
}

void scanner_close(void)
{
    tamrik::ScannerClose(tamrik::DefaultChannel());
}

DEVSTATUS scanner_lock(void)
{
    return tamrik::Lock(tamrik::DefaultChannel());
}

DEVSTATUS scanner_unlock(void)
{
    return tamrik::Unlock(tamrik::DefaultChannel());
}

STATUS_ADF scanner_get_adf_status(void)
{
    return tamrik::AdfStatus(tamrik::DefaultChannel());
}

DEVSTATUS scanner_set_parameters(SCANINFO info)
{
    return tamrik::SetParameters(tamrik::DefaultChannel(), info);
}

bool scanner_start(void)
{
    return true;
}

bool scanner_stop(void)
{
    return true;
}

bool scanner_get_scan_status_time(ScanStatus *status, int timeout_second)
{
    return tamrik::ReadScanStatus(tamrik::DefaultChannel(), status, timeout_second);
}

bool scanner_get_scan_status(ScanStatus *status)
{
    return scanner_get_scan_status_time(status, tamrik::Timing().page_read_s);
}

size_t scanner_get_scan_data_time(char *buffer, int buffer_size, int timeout_second)
{
    return tamrik::ReadScanData(tamrik::DefaultChannel(), buffer, buffer_size, timeout_second);
}

size_t scanner_get_scan_data(char *buffer, int buffer_size)
{
    return scanner_get_scan_data_time(buffer, buffer_size, tamrik::Timing().page_read_s);
}

bool scanner_abort(void)
{
    const tamrik::Timings &t = tamrik::Timing();
    return tamrik::AbortScan(tamrik::DefaultChannel(), t.abort_drain_s, t.abort_read_s) !=
           tamrik::AbortOutcome::NotSent;
}

} // extern "C"
