/* The SANE interface of the backend. */
#ifndef TAMRIK_SANE_DRV_H
#define TAMRIK_SANE_DRV_H

#include <stdbool.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SANE 1.0 entry points under the backend name. */
SANE_Status sane_tamrik_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
void sane_tamrik_exit(void);
SANE_Status sane_tamrik_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_tamrik_get_select_fd(SANE_Handle handle, SANE_Int *fd);
SANE_Status sane_tamrik_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
SANE_Status sane_tamrik_open(SANE_String_Const devicename, SANE_Handle *handle);
void sane_tamrik_close(SANE_Handle handle);
const SANE_Option_Descriptor *sane_tamrik_get_option_descriptor(SANE_Handle handle, SANE_Int option);
SANE_Status sane_tamrik_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                       void *value, SANE_Int *info);
SANE_Status sane_tamrik_start(SANE_Handle handle);
SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params);
SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length);
void sane_tamrik_cancel(SANE_Handle handle);

/* Feeds the remaining sheets of a feeder job through the scanner. */
void drv_cancelADFPages(SANE_Handle handle);

/* The page file the driver writes and the scan start decodes. */
extern const char *kScanFilePath;

/* The ranges of the scan-area options, shared by all handles. */
extern const SANE_Range x_range;
extern const SANE_Range y_range;
extern const SANE_Range w_range;
extern const SANE_Range h_range;

/* A fixed USB device record; the argument is not looked at. */
VELKOR_Scanner PaserFromURI(const char *deviceName);

/* Version 1.3.1, as SANE_VERSION_CODE builds it. */
#define TAMRIK_VERSION_CODE SANE_VERSION_CODE(1, 3, 1)
/* The debug log is on when this file exists at initialisation. */
#define TAMRIK_DEBUG_TRIGGER "/tmp/velkor_sane"
#define TAMRIK_TEXT_DOMAIN "sane_tamrik_drv"

/* Process-wide state, shared by all handles. */
extern char gApplicationName[128];
extern bool gIsSimpleScanApp;
extern SANE_String_Const mode_list[4];
extern SANE_String_Const source_list[3];
extern SANE_String_Const paperSize_list[8];

/* The text to show for a built-in English text: translated through the
 * "sane_tamrik_drv" catalogue unless the client asks for none. */
const char *TL(const char *text);
/* Marks a text for the message template where TL is applied later. */
#define N_(text) text

#ifdef __cplusplus
}
#endif

#endif
