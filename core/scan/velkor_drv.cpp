#include "core/scan/velkor_drv.h"

#include "common/debugtool.h"

extern "C" {

SCAN_Status Drv_init(void * /*cnnl_callback*/)
{
    DBG_INFO("Run into Scanner_init\n");
    return SCAN_STATUS_GOOD;
}

void Drv_exit(void) {}

SANE_Status attach(SANE_String_Const devname)
{
    DBG_INFO("attach USB device devname=%s\n", devname != nullptr ? devname : "(null)");
    return SANE_STATUS_GOOD;
}

} // extern "C"
