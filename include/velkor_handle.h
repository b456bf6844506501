/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The SANE handle and the in-memory page image. */
#ifndef TAMRIK_VELKOR_HANDLE_H
#define TAMRIK_VELKOR_HANDLE_H

#include <stdbool.h>
#include <stdint.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One page in memory: rows top to bottom, back to back. After packing to
 * one bit per pixel img_width holds bytes per row. */
typedef struct {
    unsigned char *img_data; /* owned by the handle; null when there is no image */
    uint32_t img_width;
    uint32_t img_height;
    uint32_t img_channel; /* bytes per pixel: 1 gray, 3 RGB */
} VELKOR_IMAGE_RAW;

typedef enum {
    OPT_NUM_OPTS = 0,
    OPT_SOURCE,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_PREVIEW,
    OPT_PAPERSIZE,
    OPT_WIDTH,
    OPT_HEIGHT,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_SKIP_BLANK,
    NUM_OPTIONS
} velkor_sane_Option;

typedef union {
    SANE_Word w;
    SANE_Bool b;
    SANE_String s;
} Option_Value;

/* What sane_tamrik_open hands to the front end. */
typedef struct velkor_scanner {
    struct velkor_scanner *next; /* never used */
    VELKOR_Scanner device;
    SANE_Option_Descriptor opt[NUM_OPTIONS];
    Option_Value val[NUM_OPTIONS];
    VELKOR_IMAGE_RAW src_img; /* the page as decoded from the device's file */
    VELKOR_IMAGE_RAW dst_img; /* the page as delivered to the client */
    uint32_t page_read_lines;
    bool job_completed;
    bool page_completed;
    bool job_canceled; /* written by sane_tamrik_cancel from any thread: access atomically */
    uint32_t pageCount;
    int32_t pageSize; /* a SCAN_PAPER_SIZE */
    bool hasXYPositionFromApp;
    SANE_Parameters sane_params;
    VELKOR_ScanParam user_params;
    VELKOR_ScanParam dev_params;
} velkor_scanner_t;

#ifdef __cplusplus
}
#endif

#endif
