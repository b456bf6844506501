/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The model catalogue: the supported models and their lookups. */
#ifndef TAMRIK_COMMON_SCANNER_DESCRIPTION_H
#define TAMRIK_COMMON_SCANNER_DESCRIPTION_H

#include "scanner_description_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 48 model rows and a terminating row (null texts, zero ids). Lookups return
 * the first row that matches, so the order of the rows matters. */
#define SCANNER_DESCRIPTION_ROWS 49
extern const Scanner_Description scanner_description_list[SCANNER_DESCRIPTION_ROWS];

/* Index of the first row with these ids, or -1. productId 0 never matches. */
int MatchUSBProduct(int vendorId, int productId);
/* Index of the first row whose object id begins with mibOid, or -1. */
int MatchNetProduct(const char *mibOid);
/* Index of the first row whose model name begins with modelName, or -1. */
int MatchNetModelName(const char *modelName);
/* A copy of row index (0..48); any other index gives the terminating row. */
Scanner_Description GetScannerDescription(int index);

#ifdef __cplusplus
}
#endif

#endif
