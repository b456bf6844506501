/* Image processing: black-and-white conversion, resampling kernels and
 * weight tables, page scaling and line zoom. Each has its own module; this
 * header brings them together for the rest of the backend and for host
 * programs. */
#ifndef TAMRIK_IMAGEPROC_H
#define TAMRIK_IMAGEPROC_H

#include "core/scan/threshold.h"
#include "core/scan/resampling.h"
#include "core/scan/page_scaler.h"
#include "core/scan/page_block.h"
#include "core/scan/line_zoom.h"

#endif
