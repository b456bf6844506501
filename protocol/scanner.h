/* The scanner command protocol: the operations the scan driver uses to lock
 * a device, describe a scan, collect its pages and abort it. Each operation
 * writes one fixed-size record through the device channel and reads the
 * answer with a fixed time-out. */
#ifndef TAMRIK_PROTOCOL_SCANNER_H
#define TAMRIK_PROTOCOL_SCANNER_H

#include <stdbool.h>
#include <stddef.h>

#include "velkor_types.h"
#include "velkor_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the scan-information record for one page. */
SCANINFO ParameterConvert(const VELKOR_ScanParam parameter);

bool scanner_open(VELKOR_Scanner scanner);
void scanner_close(void);
DEVSTATUS scanner_lock(void);
DEVSTATUS scanner_unlock(void);
/* The feeder state, or STATUS_ADF_PAPER_EXIST when no valid answer came. */
STATUS_ADF scanner_get_adf_status(void);
DEVSTATUS scanner_set_parameters(SCANINFO info);
/* Nothing travels for these two: the device starts on the scan information
 * and stops at the page end or an abort. */
bool scanner_start(void);
bool scanner_stop(void);
/* One status poll; false (and *status untouched) when nothing arrived. */
bool scanner_get_scan_status_time(ScanStatus *status, int timeout_second);
bool scanner_get_scan_status(ScanStatus *status);
/* Reads exactly buffer_size bytes of image data; 0 on failure. */
size_t scanner_get_scan_data_time(char *buffer, int buffer_size, int timeout_second);
size_t scanner_get_scan_data(char *buffer, int buffer_size);
/* Sends abort and drops what the device still sends for the page. */
bool scanner_abort(void);

#ifdef __cplusplus
}

#include <time.h>

namespace tamrik
{

// Where ParameterConvert takes the time from. The default reads the system
// clock; tests put a fixed moment in.
struct ScanInfoClock {
    time_t (*now)();       // seconds since the epoch
    int (*minutes_west)(); // time-zone member of ftime
};
void SetScanInfoClock(const ScanInfoClock *clock); // nullptr restores the system clock

// True when the last scanner_abort closed the channel because the device
// was still sending when the drain's time or bytes ran out.
bool AbortClosedChannel();

// scanner_abort with a drain that gives up after drain_seconds in all
// (scanner_abort allows 24 s); a device still sending then has its channel
// closed, as scanner_abort does when its own time runs out. The first answer
// is waited for first_answer_seconds (scanner_abort: 8); a device that sends
// nothing by then is left as it is (AbortFoundSilence).
bool AbortScan(int drain_seconds, int first_answer_seconds);
// The last AbortScan got no answer at all.
bool AbortFoundSilence();
// One unlock, its answer waited for timeout_seconds (scanner_unlock tries
// three times, 6 s each).
DEVSTATUS UnlockOnce(int timeout_seconds);

} // namespace tamrik
#endif

#endif
