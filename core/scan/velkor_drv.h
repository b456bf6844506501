/* The scan driver: job control on top of the command protocol. */
#ifndef TAMRIK_VELKOR_DRV_H
#define TAMRIK_VELKOR_DRV_H

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the driver layer; the argument is accepted and ignored. */
SCAN_Status Drv_init(void *cnnl_callback);
void Drv_exit(void);
/* Logs the name and answers GOOD; kept for programs that call it. */
SANE_Status attach(SANE_String_Const devname);

#ifdef __cplusplus
}
#endif

#endif
