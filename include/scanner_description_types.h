/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* One row of the model catalogue. */
#ifndef TAMRIK_SCANNER_DESCRIPTION_TYPES_H
#define TAMRIK_SCANNER_DESCRIPTION_TYPES_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { vid_velkor = 0xF1C4, vid_tamrik = 0xF2D6, vid_dunmor = 0xF3E8 };

typedef struct {
    const char *modelName; /* null only in the terminating row */
    int vendorID;
    int productID;      /* 0 only in the terminating row */
    const char *mibOID; /* sysObjectID as dotted text; "" for USB-only models */
    bool isSupportADF;
    bool isRightRearBP;
} Scanner_Description;

#ifdef __cplusplus
}
#endif

#endif
