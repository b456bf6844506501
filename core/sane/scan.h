// Scan start, line delivery and cancellation: the job logic behind
// sane_tamrik_start, _get_parameters, _read and _cancel.
//
// A job as it runs: the start of a page checks the area and the machine's
// resources, opens and locks the device at the start of a job, asks the
// device for the page, lets the driver store the page's JPEG stream in the
// page file, decodes it, scales it to the requested resolution and packs it
// to one bit per pixel for black and white. Reads then hand the page out
// line by line. A flatbed job is one page; a feeder job is one page per
// start until the feeder is empty.
#ifndef TAMRIK_SANE_SCAN_H
#define TAMRIK_SANE_SCAN_H

#include <stdbool.h>
#include <stdint.h>

#include <sane/sane.h>

#ifdef __cplusplus
extern "C" {
#endif

SANE_Status sane_tamrik_start(SANE_Handle handle);
SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params);
SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length);
void sane_tamrik_cancel(SANE_Handle handle);

/* Feeds the remaining sheets of a feeder job through the scanner. */
void drv_cancelADFPages(SANE_Handle handle);

/* The page file the driver writes and the scan start decodes. */
extern const char *kScanFilePath;

#ifdef __cplusplus
}

#include <stdio.h>

#include <memory>

namespace tamrik
{

struct SaneHandle;

// --- the page file ---------------------------------------------------------

struct FileCloser {
    void operator()(FILE *file) const
    {
        fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
// Opens the page file for reading: never through a symbolic link, and only a
// regular file of this user. Null otherwise; *size gets its length.
FilePtr OpenPageFile(const char *path, uint64_t *size);

// --- the job ---------------------------------------------------------------

// The entry points' work, on a handle that was found open.
SANE_Status StartScan(SaneHandle &handle);
SANE_Parameters GetScanParameters(SaneHandle &handle);
SANE_Status ReadScan(SaneHandle &handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length);
// Async-signal-safe while another job call runs on the handle.
void CancelScan(SaneHandle &handle) noexcept;
void FeedOutSheets(SaneHandle &handle);
// Ends a job that is still running on this handle (the device is closed)
// and releases the page blocks it holds. Close and exit call it.
void EndJob(SaneHandle *handle);

} // namespace tamrik
#endif

#endif
