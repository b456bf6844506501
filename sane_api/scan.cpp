#include "sane_api/scan.h"

#include <stdlib.h>

#include <new>

#include "common/debugtool.h"
#include "driver/job.h"
#include "sane_api/client.h"
#include "sane_api/handle.h"
#include "sane_api/page_geometry.h"
#include "sane_api/scan_job.h"

extern "C" {
const char *kScanFilePath = "/tmp/tmpscan.jpg";
}

namespace
{

using tamrik::PageGeometry;
using tamrik::SaneHandle;

// Marks a job call (start, read) on the handle. A cancel that finds one
// running may have interrupted it in a signal handler and so writes no log
// line, since the log's stream may be held by the call.
class InCall
{
  public:
    explicit InCall(SaneHandle &sh) : sh_(sh)
    {
        sh_.calls.fetch_add(1);
    }
    ~InCall()
    {
        sh_.calls.fetch_sub(1);
    }
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;

  private:
    SaneHandle &sh_;
};

// The job keeps at most the finished page in memory, once. The memory rule
// asks room for twice its need (it was made for a page held twice while
// scaling), so it is handed half of the page.
SANE_Status CheckResources(const PageGeometry &g)
{
    if (IsLowofSystemMemory((g.scaled_bytes >> 20) / 2))
        return SANE_STATUS_NO_MEM;
    return SANE_STATUS_GOOD;
}

// The numeric option values a page was started with.
void NoteStartOptions(SaneHandle &sh)
{
    for (int i = 0; i < NUM_OPTIONS; ++i)
        sh.started_with[i] = sh.h.opt[i].type == SANE_TYPE_STRING ? 0 : sh.h.val[i].w;
    sh.started_mode = sh.h.user_params.ScanColor;
    sh.started_source = sh.h.user_params.ScanSource;
}

bool OptionsChangedSinceStart(const SaneHandle &sh)
{
    for (int i = 0; i < NUM_OPTIONS; ++i)
        if (sh.h.opt[i].type != SANE_TYPE_STRING && sh.started_with[i] != sh.h.val[i].w)
            return true;
    return sh.started_mode != sh.h.user_params.ScanColor ||
           sh.started_source != sh.h.user_params.ScanSource;
}

tamrik::PageOrder OrderFor(const velkor_scanner_t &h, const VELKOR_ScanParam &dev)
{
    tamrik::PageOrder order;
    order.dev = dev;
    order.requested = static_cast<unsigned int>(h.val[OPT_RESOLUTION].w);
    order.black_white = h.user_params.ScanColor == BlackWhite && dev.ScanColor == Gray;
    order.feeder = tamrik::IsFeeder(h);
    return order;
}

} // namespace

namespace tamrik
{

SANE_Status StartScan(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    ScanJob &job = *sh.job;
    DBG_INFO("Run into sane_start\n");
    h.page_read_lines = 0;
    h.page_completed = false;
    h.sane_params.last_frame = SANE_TRUE;
    sh.page_started = false;

    // A cancel ends the job: the next start begins a new one.
    const bool cancelled = LoadFlag(&h.job_canceled);
    if (cancelled) {
        h.pageCount = 0;
        h.job_completed = false;
    } else if (job.Completed()) {
        h.job_completed = true;
    }
    if (IsOutOfScanRange(&h))
        return SANE_STATUS_INVAL;
    // A finished job stays finished for a start from the same source: the
    // end of a flatbed page says nothing of the feeder.
    if (h.job_completed && IsFeeder(h) == sh.job_on_feeder &&
        (IsFeeder(h) || Quirks().flatbed_job_ends_once))
        return SANE_STATUS_NO_DOCS;

    PageGeometry g;
    SANE_Status status = ComputePageGeometry(h, &g);
    if (status != SANE_STATUS_GOOD)
        return status;
    h.dev_params = g.dev;
    if ((status = CheckResources(g)) != SANE_STATUS_GOOD)
        return status;

    const PageOrder order = OrderFor(h, g.dev);
    // Later sheets of a feeder job go on with the open device; anything else
    // starts a job, ending one that is still running.
    if (IsFeeder(h) && !cancelled && job.Continues()) {
        status = job.Next(order);
    } else {
        StoreFlag(&h.job_canceled, false);
        h.job_completed = false;
        sh.job_on_feeder = IsFeeder(h);
        status = job.Begin(h.device, order);
    }
    if (status != SANE_STATUS_GOOD)
        return status;

    SANE_Parameters params{};
    status = job.AwaitFrame(&params);
    if (status != SANE_STATUS_GOOD) {
        if (status == SANE_STATUS_CANCELLED)
            DBG_INFO("sane_start: cancelled\n");
        if (job.Completed())
            h.job_completed = true;
        return status;
    }
    h.pageCount++;
    h.sane_params = params;
    sh.page_started = true;
    NoteStartOptions(sh);
    return SANE_STATUS_GOOD;
}

SANE_Parameters GetScanParameters(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("Run into sane_get_parameters\n");
    // From a start on, the page's own size, whatever options are set while
    // it is delivered; once the page is over, an option set since the start
    // counts for the next page, and the options give the estimate.
    const bool page_over = h.page_completed || LoadFlag(&h.job_canceled);
    if (!sh.page_started || (page_over && OptionsChangedSinceStart(sh)))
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
    if (LoadFlag(&h.job_canceled))
        return SANE_STATUS_CANCELLED;
    // No page (no start, or a failed one), or one delivered.
    if (!sh.page_started || h.page_completed)
        return SANE_STATUS_EOF;
    const SANE_Status status = sh.job->Read(data, max_length, length, !sh.non_blocking);
    if (status == SANE_STATUS_EOF) {
        h.page_completed = true;
        DBG_INFO("==%d Page end==\n", h.pageCount);
    }
    return status;
}

void CancelScan(SaneHandle &sh) noexcept
{
    const bool may_log = sh.calls.load() == 0;
    if (may_log)
        DBG_INFO("Run into sane_cancel!\n");
    StoreFlag(&sh.h.job_canceled, true);
    sh.job->Cancel();
    if (may_log)
        DBG_INFO("Exit from sane_cancel!\n");
}

void FeedOutSheets(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    if (!IsFeeder(h))
        return;
    DBG_INFO("Run into drv_cancelADFPages\n");
    // The area as tl-x and tl-y give it, with no centring; an offset left of
    // or above the bed's origin is asked as 0, never as a negative number.
    PageGeometry g;
    ComputePageGeometry(h, &g);
    PlaceAtCorner(h, &g.dev);
    h.dev_params = g.dev;
    sh.job->FeedOut(OrderFor(h, g.dev));
    h.job_completed = true;
}

void EndJob(SaneHandle *handle)
{
    if (handle == nullptr)
        return;
    handle->job->End();
    // The page images of the record, which the streamed page does not use
    // but a host program may have set: the handle owns them.
    velkor_scanner_t &h = handle->h;
    if (h.src_img.img_data != h.dst_img.img_data)
        free(h.src_img.img_data);
    free(h.dst_img.img_data);
    h.src_img = VELKOR_IMAGE_RAW{};
    h.dst_img = VELKOR_IMAGE_RAW{};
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
        InCall call(*sh);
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
        InCall call(*sh);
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

SANE_Status sane_tamrik_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
    DBG_INFO("Run into sane_set_io_mode, non_blocking=%d\n", non_blocking);
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || (non_blocking != SANE_FALSE && non_blocking != SANE_TRUE))
        return SANE_STATUS_INVAL;
    sh->non_blocking = non_blocking == SANE_TRUE;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tamrik_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    DBG_INFO("Run into sane_get_select_fd\n");
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || fd == nullptr)
        return SANE_STATUS_INVAL;
    if (sh->job->select_fd() < 0)
        return SANE_STATUS_UNSUPPORTED;
    *fd = sh->job->select_fd();
    return SANE_STATUS_GOOD;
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
