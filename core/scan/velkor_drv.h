/* The scan driver: job control on top of the command protocol, and the
 * device registry that the SANE layer lists and opens devices from. */
#ifndef TAMRIK_VELKOR_DRV_H
#define TAMRIK_VELKOR_DRV_H

#include <stdbool.h>
#include <stddef.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the driver layer: reads tamrik.conf (see common/config.h), hands
 * its SNMP community to the codec (rdcomm when it sets none) and keeps its
 * device lines for the listings. A bad line is reported in the debug log and
 * skipped; the result is always GOOD. The argument is accepted and ignored. */
SCAN_Status Drv_init(void *cnnl_callback);
/* Releases the device registry. */
void Drv_exit(void);
/* Logs the name and answers GOOD; kept for programs that call it. */
SANE_Status attach(SANE_String_Const devname);

/* --- job control ---------------------------------------------------------
 * A job: Drv_open; per page Drv_start then Drv_scan2File (a feeder job asks
 * Drv_get_adf_status before the first sheet and after a sheet that ended
 * without paper); Drv_close at the end, Drv_cancel after a cancelled page. */

/* Opens the device's channel and locks it, waiting out a busy or warming-up
 * device (30 retries, 2 s apart). SCAN_STATUS_DEVICE_BUSY, with the channel
 * closed, when it is still busy after the last retry. */
SCAN_Status Drv_open(VELKOR_Scanner dev);
/* Unlocks the device and closes the channel. */
SCAN_Status Drv_close(void);
/* Sends the scan description of the next page. */
SCAN_Status Drv_start(VELKOR_ScanParam param);
/* Aborts the running page, unlocks and closes. */
SCAN_Status Drv_cancel(void);
/* The feeder state, or STATUS_ADF_PAPER_EXIST when no valid answer came. */
STATUS_ADF Drv_get_adf_status(void);
/* Receives one page into `file` (created 0600, never through a symbolic
 * link, never another user's file). *isCanceled is the caller's cancel flag,
 * which another thread may set: it is read atomically before every poll. */
SCAN_RESULT Drv_scan2File(const char *file, bool *isCanceled);

/* The least room the caller of Drv_scanBand gives it, and the most it writes
 * in one call: the band capacity of the streaming decoder. A larger block of
 * the device is handed out in pieces over successive calls, so that the
 * bands are the page's bytes in order. */
#define DRV_SCAN_BAND_CAPACITY 32768
/* Receives the next band of the current page into buffer (at least
 * DRV_SCAN_BAND_CAPACITY bytes): {GOOD, 0} with *retSize > 0, {EOF, adf} at
 * the page end, {IO_ERROR, 0} otherwise. */
SCAN_RESULT Drv_scanBand(char *buffer, size_t *retSize);

/* Kept for programs that call them; they do nothing. */
SCAN_Status Drv_get_parameters(void *callback);
SCAN_Status Drv_read(unsigned char *buf, int *len);
void Drv_get_backend_error_code(int *errCode);

/* --- device registry ----------------------------------------------------- */

/* Runs USB discovery, then network discovery, then asks the devices of
 * tamrik.conf's device lines that the broadcast did not find (each by
 * unicast, side by side: at most 2 s for all), and makes their records the
 * registry in that order: count records followed by one all-zero record,
 * stored in *device_list. Returns the count. The list handed out by the previous call
 * stays readable until the next call; Drv_exit releases every list. When
 * memory for the new list is short the registry stays as it was, and the
 * result is 0 with *device_list pointing at a lone zero record. */
int Drv_get_devices(const VELKOR_Scanner **device_list);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The first registry record whose deviceURI equals devicename in its first
 * 64 characters, or null. */
VELKOR_Scanner *getScannerFromName(const char *devicename);

/* For a name that no listing has put into the registry: a "socket://ADDR"
 * name asks that one address (no broadcast), a "usb://" name runs USB
 * discovery alone; the devices that answer join the registry after the
 * records it holds. The registry record now under devicename, or null. */
VELKOR_Scanner *findScannerFromName(const char *devicename);

namespace tamrik
{

// How long job control waits. The defaults are the device's: 2 s between
// lock retries, 30 s for every status poll and data read of a page. Tests
// put shorter ones in.
struct DriverTiming {
    unsigned retry_pause_us;
    int scan_timeout_seconds;
};
void SetDriverTiming(const DriverTiming *timing); // nullptr restores the defaults
// Whether the last Drv_open left the job's channel open (and Drv_close or
// Drv_cancel has not closed it since). A device still busy after the last
// retry, or one that could not be reached, leaves it closed.
bool JobChannelOpen();

// The devices of tamrik.conf's device lines (dotted IPv4 addresses), asked
// by Drv_get_devices after both discoveries. Drv_init sets them from the
// file; tests set them here.
void SetConfiguredDevices(std::vector<std::string> addresses);
const std::vector<std::string> &ConfiguredDevices();

// One run of records for the registry, and the trace line written before
// each record is copied (null: none).
struct RegistryRun {
    const VELKOR_Scanner *records;
    int count;
    void (*announce)(int position, const VELKOR_Scanner &record);
};
// Makes a new registry array of the runs' records, one run after another,
// followed by one all-zero record, and makes it the registry. The array that
// was current stays readable until the next install; the one before it is
// released. When the new array cannot be had nothing changes and the result
// is false.
bool InstallRegistry(const RegistryRun *runs, size_t run_count);
// The registry array (count records, then the zero record); null before the
// first install.
const VELKOR_Scanner *CurrentRegistry(int *count);
// Releases every registry array: the registry is empty again.
void ReleaseRegistry();
// Where registry arrays come from and go to (calloc and free); tests put
// counting or failing ones in. Releases the registry first; nullptr
// restores the default.
void SetRegistryAllocator(void *(*allocate)(size_t count, size_t size), void (*release)(void *));

// The cancel flag crosses threads; every access goes through these.
inline bool LoadFlag(const bool *flag)
{
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}
inline void StoreFlag(bool *flag, bool value)
{
    __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
}
} // namespace tamrik
#endif

#endif
