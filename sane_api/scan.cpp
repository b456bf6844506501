/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/scan.h"

#include <stdlib.h>

#include <new>

#include "common/debugtool.h"
#include "driver/job.h"
#include "sane_api/guard.h"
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
    order.skip_blank = order.feeder && h.val[OPT_SKIP_BLANK].b == SANE_TRUE;
    return order;
}

} // namespace

namespace tamrik
{

// The job's fields of the C record, written from the job's own state: the
// record is a copy for host programs, refreshed by the calls of the front
// end's thread (a cancel only raises the job's flag).
void UpdateRecord(SaneHandle &sh)
{
    const JobView job = sh.job->View();
    velkor_scanner_t &h = sh.h;
    h.job_completed = job.completed && !job.cancelled;
    h.page_completed = job.delivered;
    StoreFlag(&h.job_canceled, job.cancelled);
    h.pageCount = job.pages;
}

SANE_Status StartScan(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    ScanJob &job = *sh.job;
    DBG_INFO("Run into sane_start\n");
    h.sane_params.last_frame = SANE_TRUE;
    // Nothing of the last page is read after a start, whatever it answers.
    job.ForgetPage();

    // A cancel ends the job: the next start begins a new one. A finished
    // job stays finished for a start from the same source: the end of a
    // flatbed page says nothing of the feeder.
    const JobView before = job.View();
    if (IsOutOfScanRange(&h))
        return SANE_STATUS_INVAL;
    const bool finished = before.completed && !before.cancelled;
    if (finished && IsFeeder(h) == before.on_feeder &&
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
    if (IsFeeder(h) && !before.cancelled && job.Continues())
        status = job.Next(order);
    else
        status = job.Begin(h.device, order);
    if (status != SANE_STATUS_GOOD)
        return status;

    SANE_Parameters params{};
    status = job.AwaitFrame(&params);
    if (status != SANE_STATUS_GOOD) {
        if (status == SANE_STATUS_CANCELLED)
            DBG_INFO("sane_start: cancelled\n");
        return status;
    }
    h.sane_params = params;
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
    const JobView job = sh.job->View();
    const bool page_over = job.delivered || job.cancelled;
    if (!job.framed || (page_over && OptionsChangedSinceStart(sh)))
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
    *length = 0;
    const JobView job = sh.job->View();
    if (job.cancelled)
        return SANE_STATUS_CANCELLED;
    // No page (no start, or a failed one), or one delivered.
    if (!job.framed || job.delivered)
        return SANE_STATUS_EOF;
    const SANE_Status status = sh.job->Read(data, max_length, length, !sh.non_blocking);
    if (status == SANE_STATUS_EOF)
        DBG_INFO("==%u Page end==\n", job.pages);
    return status;
}

void CancelScan(SaneHandle &sh) noexcept
{
    // Nothing else: a cancel may come from a signal handler, in the middle
    // of any call of the front end's thread.
    sh.job->Cancel();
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
    return tamrik::GuardedStatus("sane_start", [handle] {
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr)
            return SANE_STATUS_INVAL;
        // Each start begins in blocking mode; a front end that wants the
        // other sets it after the start.
        sh->non_blocking = false;
        const SANE_Status status = tamrik::StartScan(*sh);
        tamrik::UpdateRecord(*sh);
        return status;
    });
}

SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    return tamrik::GuardedStatus("sane_get_parameters", [handle, params] {
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr || params == nullptr)
            return SANE_STATUS_INVAL;
        *params = tamrik::GetScanParameters(*sh);
        return SANE_STATUS_GOOD;
    });
}

SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length)
{
    if (length != nullptr)
        *length = 0;
    return tamrik::GuardedStatus("sane_read", [=] {
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr || data == nullptr || length == nullptr || max_length < 1)
            return SANE_STATUS_INVAL;
        const SANE_Status status = tamrik::ReadScan(*sh, data, max_length, length);
        if (status != SANE_STATUS_GOOD)
            tamrik::UpdateRecord(*sh);
        return status;
    });
}

void sane_tamrik_cancel(SANE_Handle handle)
{
    // No log and no allocation: a cancel may come from a signal handler.
    // Nothing here throws.
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh != nullptr)
        tamrik::CancelScan(*sh);
}

SANE_Status sane_tamrik_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
    return tamrik::GuardedStatus("sane_set_io_mode", [handle, non_blocking] {
        DBG_INFO("Run into sane_set_io_mode, non_blocking=%d\n", non_blocking);
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr || (non_blocking != SANE_FALSE && non_blocking != SANE_TRUE))
            return SANE_STATUS_INVAL;
        // Only while a scan runs: from a start that gave a frame to the end of
        // the page, and between the sheets of a feeder job that goes on.
        if (!sh->job->InScan())
            return SANE_STATUS_INVAL;
        sh->non_blocking = non_blocking == SANE_TRUE;
        return SANE_STATUS_GOOD;
    });
}

SANE_Status sane_tamrik_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    return tamrik::GuardedStatus("sane_get_select_fd", [handle, fd] {
        DBG_INFO("Run into sane_get_select_fd\n");
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr || fd == nullptr || !sh->job->InScan())
            return SANE_STATUS_INVAL;
        if (sh->job->select_fd() < 0)
            return SANE_STATUS_UNSUPPORTED;
        *fd = sh->job->select_fd();
        return SANE_STATUS_GOOD;
    });
}

void drv_cancelADFPages(SANE_Handle handle)
{
    tamrik::GuardedVoid("drv_cancelADFPages", [handle] {
        tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
        if (sh == nullptr)
            return;
        tamrik::FeedOutSheets(*sh);
        tamrik::UpdateRecord(*sh);
    });
}

} // extern "C"
