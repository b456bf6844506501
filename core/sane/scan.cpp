#include "core/sane/scan.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/debugtool.h"
#include "core/driver/job.h"
#include "core/image/page_decode.h"
#include "core/image/page_prepare.h"
#include "core/sane/client.h"
#include "core/sane/handle.h"
#include "core/sane/page_geometry.h"

extern "C" {
const char *kScanFilePath = "/tmp/tmpscan.jpg";
}

namespace
{

using imageproc::Page;
using tamrik::PageGeometry;
using tamrik::SaneHandle;

// --- one call at a time on a handle ----------------------------------------

// The page blocks of the handle go (src_img, when it still has one, is
// either its own block or the one dst_img took over).
void FreePageBlocks(velkor_scanner_t &h)
{
    if (h.src_img.img_data != h.dst_img.img_data)
        free(h.src_img.img_data);
    free(h.dst_img.img_data);
    h.src_img.img_data = nullptr;
    h.dst_img.img_data = nullptr;
}

// The page the handle holds goes, with the line in hand.
void ReleasePage(SaneHandle &sh)
{
    FreePageBlocks(sh.h);
    sh.h.src_img = VELKOR_IMAGE_RAW{};
    sh.h.dst_img = VELKOR_IMAGE_RAW{};
    sh.line.clear();
    sh.line_sent = 0;
}

// The device side of ending a job: a device that this handle opened is
// closed, after an abort when a page may still be on its way. The counters
// start again, so that the next start opens the device anew.
void CloseJob(SaneHandle &sh, bool page_running)
{
    velkor_scanner_t &h = sh.h;
    if (sh.device_open) {
        if (page_running)
            Drv_cancel();
        Drv_close();
        sh.device_open = false;
    }
    h.page_read_lines = 0;
    h.pageCount = 0;
    h.job_completed = false;
}

// The rest of a cancel, once the cancel flag is up.
void FinishCancel(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("job_completed=%d\n", h.job_completed);
    // Between the sheets of a feeder job the device is open with the job
    // under way.
    CloseJob(sh, tamrik::IsFeeder(h) && h.pageCount > 0 && !h.job_completed);
    DBG_INFO("Exit from sane_cancel!\n");
}

bool TryEnterCall(SaneHandle &sh)
{
    bool idle = false;
    return sh.call_running.compare_exchange_strong(idle, true);
}

// Leaves a job call; a cancel that arrived meanwhile is carried out first.
// A cancel that comes after the call was left finds the handle idle and
// does its work itself, unless another call has started by then, which
// then carries it out in turn.
void LeaveCall(SaneHandle &sh) noexcept
{
    for (;;) {
        if (sh.cancel_deferred.exchange(false)) {
            DBG_INFO("Run into sane_cancel!\n");
            FinishCancel(sh);
        }
        sh.call_running.store(false);
        if (!sh.cancel_deferred.load() || !TryEnterCall(sh))
            return;
    }
}

// Holds the handle for one job call. A cancel from another thread that is
// doing its work (device I/O included) is waited for.
class JobCall
{
  public:
    explicit JobCall(SaneHandle &sh) : sh_(sh)
    {
        while (!TryEnterCall(sh_))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~JobCall()
    {
        LeaveCall(sh_);
    }
    JobCall(const JobCall &) = delete;
    JobCall &operator=(const JobCall &) = delete;

  private:
    SaneHandle &sh_;
};

// A cancel has been asked for while this call runs: the flag is up, or it
// was up and a job start has taken it down since.
bool CancelRequested(SaneHandle &sh)
{
    return sh.cancel_deferred.load() || tamrik::LoadFlag(&sh.h.job_canceled);
}

// A start that saw a cancel carries it out itself and answers CANCELLED.
SANE_Status CancelledStart(SaneHandle &sh, bool page_running)
{
    sh.cancel_deferred.store(false);
    tamrik::StoreFlag(&sh.h.job_canceled, true);
    DBG_INFO("sane_start: cancelled\n");
    CloseJob(sh, page_running);
    return SANE_STATUS_CANCELLED;
}

// --- sane_tamrik_start, in the order a page is made ------------------------

SANE_Status CheckResources(const PageGeometry &g);
SANE_Status BeginJob(SaneHandle &sh);
SANE_Status TransferPage(SaneHandle &sh, SCAN_RESULT *result);
SANE_Status EndJobIfOver(SaneHandle &sh, const SCAN_RESULT &result);
SANE_Status DecodePage(SaneHandle &sh, Page *page);

} // namespace

namespace tamrik
{

SANE_Status StartScan(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("Run into sane_start\n");
    h.page_read_lines = 0;
    h.page_completed = false;
    h.sane_params.last_frame = SANE_TRUE;
    // A page not read to its end, or one a cancel left behind.
    ReleasePage(sh);

    if (IsOutOfScanRange(&h))
        return SANE_STATUS_INVAL;
    // A finished job stays finished.
    if (h.job_completed && (tamrik::IsFeeder(h) || Quirks().flatbed_job_ends_once))
        return SANE_STATUS_NO_DOCS;

    PageGeometry g;
    SANE_Status status = ComputePageGeometry(h, &g);
    if (status != SANE_STATUS_GOOD)
        return status;
    h.dev_params = g.dev;
    // What reads go by until a front end asks for the parameters itself.
    h.sane_params = SaneParameters(g.image);

    if ((status = CheckResources(g)) != SANE_STATUS_GOOD)
        return status;
    if ((status = BeginJob(sh)) != SANE_STATUS_GOOD)
        return status;
    SCAN_RESULT result{};
    if ((status = TransferPage(sh, &result)) != SANE_STATUS_GOOD)
        return status;
    if ((status = EndJobIfOver(sh, result)) != SANE_STATUS_GOOD)
        return status;

    Page page;
    if ((status = DecodePage(sh, &page)) != SANE_STATUS_GOOD)
        return status;
    const unsigned int requested = static_cast<unsigned int>(h.val[OPT_RESOLUTION].w);
    status = static_cast<SANE_Status>(
        imageproc::ScaleToResolution(requested, h.dev_params.xResolution, &page));
    if (status != SANE_STATUS_GOOD)
        return status;
    if (h.user_params.ScanColor == BlackWhite && h.dev_params.ScanColor == Gray)
        imageproc::PackBlackWhite(&page);
    if (CancelRequested(sh))
        return CancelledStart(sh, false);

    h.dst_img.img_width = page.width;
    h.dst_img.img_height = page.height;
    h.dst_img.img_channel = page.channels;
    h.dst_img.img_data = page.block.release();
    return SANE_STATUS_GOOD;
}

FilePtr OpenPageFile(const char *path, uint64_t *size)
{
    // O_NONBLOCK: a FIFO put in the page file's place does not hold the open.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FilePtr file(fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return file;
}

} // namespace tamrik

namespace
{

// The folder that holds the page file.
std::string PageFileFolder()
{
    const char *slash = strrchr(kScanFilePath, '/');
    if (slash == nullptr)
        return ".";
    if (slash == kScanFilePath)
        return "/";
    return std::string(kScanFilePath, static_cast<size_t>(slash - kScanFilePath));
}

// Memory for the page twice over (the decoded page and its scaled form are
// held at once), room for the page file.
SANE_Status CheckResources(const PageGeometry &g)
{
    const uint64_t need_mem = std::max(g.page_bytes, g.scaled_bytes) >> 20;
    if (IsLowofSystemMemory(need_mem))
        return SANE_STATUS_NO_MEM;
    if (IsNoEnoughSpace(PageFileFolder().c_str(), g.page_bytes >> 20))
        return SANE_STATUS_ACCESS_DENIED;
    return SANE_STATUS_GOOD;
}

// A flatbed page, or the first sheet of a feeder job, starts a job: the
// device is opened and locked, and a feeder is asked whether it holds paper.
// Later sheets of a feeder job go on with the open device.
SANE_Status BeginJob(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    if (h.pageCount != 0 && tamrik::IsFeeder(h))
        return SANE_STATUS_GOOD;

    if (sh.cancel_deferred.load())
        return CancelledStart(sh, false);
    tamrik::StoreFlag(&h.job_canceled, false);
    h.job_completed = false;
    // A device that a failed start left open, with no cancel since.
    if (sh.device_open) {
        Drv_close();
        sh.device_open = false;
    }

    const SCAN_Status opened = Drv_open(h.device);
    // Only a channel that is open is this handle's to close: a device that
    // stayed busy left none, and a later close must not end the channel of
    // another handle's job.
    sh.device_open = tamrik::JobChannelOpen();
    if (CancelRequested(sh))
        return CancelledStart(sh, false);
    if (opened == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (opened == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (opened != SCAN_STATUS_GOOD)
        return SANE_STATUS_DEVICE_BUSY;

    if (tamrik::IsFeeder(h)) {
        const STATUS_ADF feeder = Drv_get_adf_status();
        if (CancelRequested(sh))
            return CancelledStart(sh, false);
        if (feeder == STATUS_ADF_PAPER_EMPTY)
            return SANE_STATUS_NO_DOCS;
        if (feeder == STATUS_ADF_COVER_OPEN)
            return SANE_STATUS_COVER_OPEN;
        if (feeder == STATUS_ADF_JAM)
            return SANE_STATUS_JAMMED;
    }
    return SANE_STATUS_GOOD;
}

// The page from the device into the page file.
SANE_Status TransferPage(SaneHandle &sh, SCAN_RESULT *result)
{
    velkor_scanner_t &h = sh.h;
    const SCAN_Status started = Drv_start(h.dev_params);
    if (CancelRequested(sh))
        return CancelledStart(sh, started == SCAN_STATUS_GOOD);
    if (started != SCAN_STATUS_GOOD)
        return static_cast<SANE_Status>(started);

    *result = Drv_scan2File(kScanFilePath, &h.job_canceled);
    if (CancelRequested(sh))
        return CancelledStart(sh, result->scan_status == SCAN_STATUS_CANCELLED);
    if (result->adf_status == STATUS_ADF_JAM)
        return SANE_STATUS_JAMMED;
    if (result->adf_status == STATUS_ADF_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    // A page the device stopped goes on to the end of the job.
    if (result->scan_status != SCAN_STATUS_GOOD && result->scan_status != SCAN_STATUS_CANCELLED)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

// A flatbed job ends with its page, a feeder job with its last sheet; the
// device is then closed. A feeder job with sheets left keeps it open.
SANE_Status EndJobIfOver(SaneHandle &sh, const SCAN_RESULT &result)
{
    velkor_scanner_t &h = sh.h;
    const bool page_cancelled = result.scan_status == SCAN_STATUS_CANCELLED;
    if (tamrik::IsFeeder(h)) {
        if (result.adf_status == STATUS_ADF_PAPER_EMPTY) {
            const STATUS_ADF feeder = Drv_get_adf_status();
            if (CancelRequested(sh))
                return CancelledStart(sh, false);
            if (feeder == STATUS_ADF_PAPER_EMPTY) {
                h.job_completed = true;
                DBG_INFO("sane_read ADF job end with no paper!\n");
            }
        }
        if (!h.job_completed)
            return page_cancelled ? SANE_STATUS_CANCELLED : SANE_STATUS_GOOD;
    } else {
        h.job_completed = true;
    }

    const SCAN_Status closed = Drv_close();
    sh.device_open = false;
    if (closed == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (closed == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (page_cancelled)
        return SANE_STATUS_CANCELLED;
    if (closed != SCAN_STATUS_GOOD)
        return SANE_STATUS_DEVICE_BUSY;
    return SANE_STATUS_GOOD;
}

SANE_Status DecodeFailed(SANE_Status status)
{
    DBG_INFO("jpeg decompress fail!\n");
    return status;
}

// The page file into memory. The file is read back only when it is a
// regular file of ours, and its frame only when it is no larger than the
// page asked of the device; it is removed once decoded.
SANE_Status DecodePage(SaneHandle &sh, Page *page)
{
    velkor_scanner_t &h = sh.h;
    uint64_t size = 0;
    tamrik::FilePtr file = tamrik::OpenPageFile(kScanFilePath, &size);
    if (!file)
        return DecodeFailed(SANE_STATUS_IO_ERROR);
    // The last sheet of a feeder job that ended without data: the batch is
    // over, not broken.
    if (size == 0 && tamrik::IsFeeder(h) && h.job_completed) {
        DBG_INFO("sheet without data, feeder empty\n");
        return SANE_STATUS_NO_DOCS;
    }

    h.pageCount++;
    VELKOR_IMAGE_RAW image{};
    const SCAN_Status decoded = tamrik::DecodePageFile(file.get(), h.dev_params.widthPixel,
                                                       h.dev_params.heightPixel, &image);
    file.reset();
    if (decoded != SCAN_STATUS_GOOD)
        return DecodeFailed(static_cast<SANE_Status>(decoded));
    page->block.reset(image.img_data);
    page->width = image.img_width;
    page->height = image.img_height;
    page->channels = image.img_channel;

    const uint32_t channels = h.dev_params.ScanColor == TrueColor ? 3 : 1;
    if (page->channels != channels) {
        DBG_INFO("page of %u channels for a mode of %u\n", page->channels, channels);
        page->block.reset();
        return DecodeFailed(SANE_STATUS_IO_ERROR);
    }
    DBG_INFO("jpeg decompress success!\n");
    unlink(kScanFilePath);
    return SANE_STATUS_GOOD;
}

// --- sane_tamrik_read ------------------------------------------------------

// The page is over: the block goes, the next read answers end of file.
void EndPage(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    h.page_read_lines = 0;
    h.page_completed = true;
    DBG_INFO("==%d Page end==\n", h.pageCount);
    FreePageBlocks(h);
}

bool CopiesPageData(const velkor_scanner_t &h)
{
    const char *uri = h.device.deviceURI;
    return strstr(uri, "file://") != nullptr || strstr(uri, "socket://") != nullptr ||
           strstr(uri, "usb://") != nullptr;
}

// Line `number` of the page: the band pattern (four lines of 0x00, four of
// 0xFF, by line number) wherever the page has no data, the page's row over
// it. The row is at most one line long and is read with the page's own row
// pitch, so neither a packed row nor a page of other proportions than the
// line is read past its end.
void BuildLine(SaneHandle &sh, uint32_t number, size_t bytes_per_line)
{
    const velkor_scanner_t &h = sh.h;
    sh.line.assign(bytes_per_line, (number & 4) != 0 ? 0xFF : 0x00);
    sh.line_sent = 0;
    const VELKOR_IMAGE_RAW &page = h.dst_img;
    if (!CopiesPageData(h) || page.img_data == nullptr)
        return;
    // A page scanned at 1200 x 600 dpi has half the rows: each goes out twice.
    const bool doubled = h.dev_params.xResolution == 1200 && h.dev_params.yResolution == 600;
    const uint32_t row = doubled ? number / 2 : number;
    if (row >= page.img_height)
        return;
    const size_t pitch = size_t(page.img_width) * page.img_channel;
    memcpy(sh.line.data(), page.img_data + size_t(row) * pitch, std::min(pitch, bytes_per_line));
}

// Hands out what is left of the line, at most max_length bytes.
SANE_Status HandOut(SaneHandle &sh, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    const size_t n = std::min(sh.line.size() - sh.line_sent, static_cast<size_t>(max_length));
    memcpy(data, sh.line.data() + sh.line_sent, n);
    sh.line_sent += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

} // namespace

namespace tamrik
{

SANE_Parameters GetScanParameters(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("Run into sane_get_parameters\n");
    h.sane_params = SaneParameters(ImageParameters(h));
    DBG_INFO("resolution=%d\n", h.val[OPT_RESOLUTION].w);
    DBG_INFO("sane_params.pixels_per_line=%d\n", h.sane_params.pixels_per_line);
    DBG_INFO("sane_params.lines=%d\n", h.sane_params.lines);
    DBG_INFO("sane_params.bytes_per_line=%d\n", h.sane_params.bytes_per_line);
    DBG_INFO("sane_params.last_frame=%d\n", h.sane_params.last_frame);
    return h.sane_params;
}

SANE_Status ReadScan(SaneHandle &sh, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    velkor_scanner_t &h = sh.h;
    *length = 0;
    if (LoadFlag(&h.job_canceled)) {
        sh.line_sent = sh.line.size();
        return SANE_STATUS_CANCELLED;
    }
    // The rest of a line that did not fit into the last call.
    if (sh.line_sent < sh.line.size())
        return HandOut(sh, data, max_length, length);
    // A page delivered, or none held (no start, or a failed one).
    if (h.page_completed || h.dst_img.img_data == nullptr)
        return SANE_STATUS_EOF;

    const SANE_Parameters &p = h.sane_params;
    const uint32_t number = h.page_read_lines;
    if (p.lines < 1 || number >= static_cast<uint32_t>(p.lines) || p.bytes_per_line < 1) {
        EndPage(sh);
        return SANE_STATUS_EOF;
    }
    BuildLine(sh, number, static_cast<size_t>(p.bytes_per_line));
    if (number + 1 >= static_cast<uint32_t>(p.lines))
        EndPage(sh);
    else
        h.page_read_lines = number + 1;
    return HandOut(sh, data, max_length, length);
}

void CancelScan(SaneHandle &sh) noexcept
{
    if (!TryEnterCall(sh)) {
        // A call runs on this handle, perhaps on the very thread this signal
        // handler interrupted: only lock-free stores here. The call sees the
        // flag and ends the job itself.
        StoreFlag(&sh.h.job_canceled, true);
        sh.cancel_deferred.store(true);
        return;
    }
    DBG_INFO("Run into sane_cancel!\n");
    if (LoadFlag(&sh.h.job_canceled)) {
        DBG_INFO("Exit from sane_cancel!\n");
    } else {
        StoreFlag(&sh.h.job_canceled, true);
        FinishCancel(sh);
    }
    LeaveCall(sh);
}

void FeedOutSheets(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    JobCall call(sh);
    if (!tamrik::IsFeeder(h))
        return;
    DBG_INFO("Run into drv_cancelADFPages\n");

    // The area as tl-x and tl-y give it, with no centring; an offset left of
    // or above the bed's origin is asked as 0, never as a negative number.
    PageGeometry g;
    ComputePageGeometry(h, &g);
    tamrik::PlaceAtCorner(h, &g.dev);
    h.dev_params = g.dev;

    if (!sh.device_open) {
        h.job_completed = true;
        return;
    }
    // The feeder is asked before the first sheet and after each one.
    STATUS_ADF feeder = Drv_get_adf_status();
    while (feeder == STATUS_ADF_PAPER_EXIST) {
        if (Drv_start(h.dev_params) != SCAN_STATUS_GOOD)
            break;
        const SCAN_RESULT result = Drv_scan2File(kScanFilePath, &h.job_canceled);
        if (result.scan_status != SCAN_STATUS_GOOD) {
            // A page given up on its way is aborted, which also closes.
            if (result.scan_status == SCAN_STATUS_CANCELLED && LoadFlag(&h.job_canceled)) {
                Drv_cancel();
                sh.device_open = false;
            }
            break;
        }
        feeder = Drv_get_adf_status();
        if (feeder != STATUS_ADF_PAPER_EXIST)
            DBG_INFO("sane_read ADF job end with no paper!\n");
    }
    h.job_completed = true;
    if (sh.device_open) {
        Drv_close();
        sh.device_open = false;
    }
}

void EndJob(SaneHandle *handle)
{
    if (handle == nullptr)
        return;
    JobCall call(*handle);
    velkor_scanner_t &h = handle->h;
    CloseJob(*handle, tamrik::IsFeeder(h) && h.pageCount > 0 && !h.job_completed);
    ReleasePage(*handle);
    handle->line.shrink_to_fit();
}

} // namespace tamrik

// --- the SANE entry points ---------------------------------------------------

extern "C" {

SANE_Status sane_tamrik_start(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr)
        return SANE_STATUS_INVAL;
    try {
        JobCall call(*sh);
        return tamrik::StartScan(*sh);
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || params == nullptr)
        return SANE_STATUS_INVAL;
    *params = tamrik::GetScanParameters(*sh);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length)
{
    if (length != nullptr)
        *length = 0;
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || data == nullptr || length == nullptr || max_length < 1)
        return SANE_STATUS_INVAL;
    try {
        JobCall call(*sh);
        return tamrik::ReadScan(*sh, data, max_length, length);
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        return SANE_STATUS_IO_ERROR;
    }
}

void sane_tamrik_cancel(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh != nullptr)
        tamrik::CancelScan(*sh);
}

void drv_cancelADFPages(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr)
        return;
    try {
        tamrik::FeedOutSheets(*sh);
    } catch (...) {
    }
}

} // extern "C"
