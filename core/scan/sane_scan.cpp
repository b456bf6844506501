// The scan path of the SANE layer: start, parameters, read and cancel. Until
// it lands here, only what ending a handle needs.
#include <stdlib.h>

#include "core/scan/sane_handle.h"

namespace tamrik
{

void EndJob(SaneHandle *handle)
{
    if (handle == nullptr)
        return;
    free(handle->h.src_img.img_data);
    handle->h.src_img = VELKOR_IMAGE_RAW{};
    free(handle->h.dst_img.img_data);
    handle->h.dst_img = VELKOR_IMAGE_RAW{};
}

} // namespace tamrik
