/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The records of the scanner command protocol exactly as they travel on the
 * wire, USB bulk pipe or TCP alike. Every record is a fixed-size block with
 * no padding; multi-byte fields are little-endian, which is the byte order of
 * every host this backend runs on (checked below). The backend's protocol
 * module and the device simulator both use these definitions, so a record
 * is described once. */
#ifndef TAMRIK_VELKOR_WIRE_H
#define TAMRIK_VELKOR_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command heads and ids. */
enum {
    VELKOR_CMD_HEAD = 0x53,     /* 'S' */
    VELKOR_CMD_LOCK = 0x6C,     /* 'l' */
    VELKOR_CMD_UNLOCK = 0x75,   /* 'u' */
    VELKOR_CMD_ADF = 0x66,      /* 'f' */
    VELKOR_CMD_ABORT = 0x61,    /* 'a' */
    VELKOR_CMD_SCANINFO = 0x69, /* 'i' */
    VELKOR_RSP_STATUS = 0x73,   /* 's' */
    VELKOR_RSP_DATA = 0x64      /* 'd' */
};

/* The description of one scan, sent inside ScanInfoCmd. */
typedef struct {
    uint32_t nScanSrc;
    uint32_t nTPA;
    uint32_t nEndorser;
    uint16_t nYear;
    uint8_t nMonth;
    uint8_t nDay;
    uint8_t nHour;
    uint8_t nMinute;
    uint16_t nTimeZone;
    uint32_t nBedWidth;
    uint32_t nBedHeight;
    int32_t nIntensityMin;
    int32_t nIntensityMax;
    uint32_t nIntensityStep;
    int32_t nContrastMin;
    int32_t nContrastMax;
    uint32_t nContrastStep;
    uint32_t nSupportedCompressionType;
    uint32_t nSupportedDataTypes;
    uint32_t nWidthInPixels;
    uint32_t nWidthInBytes;
    uint32_t nLines;
    uint32_t nDataType;
    uint32_t nBitsPerPixel;
    uint32_t nIntensity;
    uint32_t nContrast;
    uint32_t nXResolution;
    uint32_t nYResoultion;
    uint32_t nXPosition;
    uint32_t nYPosition;
    uint32_t nXExtent;
    uint32_t nYExtent;
    uint32_t nDitherPattern;
    uint32_t nNegative;
    uint32_t nMirror;
    uint32_t nAutoback;
    uint32_t nColorDitherPattern;
    uint32_t nToneMap;
    uint32_t nCompression;
    uint32_t nRawDataFormat;
    uint32_t nRawPixelOrder;
    uint32_t nNeedDataAlignment;
    uint32_t nDelayBetweenRead;
    uint32_t nMaximumBufferSize;
} SCANINFO;

/* Lock, unlock and ADF status. */
typedef struct {
    uint8_t cmdHEAD;
    uint8_t cmdID;
    uint8_t reserved[6];
} ScanCmd;

typedef struct {
    uint8_t cmdHEAD;
    uint8_t cmdID;
    uint8_t Reserved[6];
} AbortScanCmd;

typedef struct {
    uint8_t cmdHEAD;
    uint8_t cmdID;
    uint8_t reserved[2];
    uint32_t dataLength; /* sent as 0 */
    SCANINFO scanInfo;
} ScanInfoCmd;

/* Answer to lock, unlock and the scan-information command. */
typedef struct {
    uint8_t cmdID;
    uint8_t status;
    uint8_t ADFStatus;
    uint8_t WarmLeftTime;
    uint8_t reserved[4];
} StatusRsp;

/* Answer to the ADF status command. */
typedef struct {
    uint8_t cmdID;
    uint8_t status;
    uint8_t adfStatus;
    uint8_t reserved[5];
} ADFStatusRsp;

/* Read while a page travels: 'd' announces dataSize bytes of image data,
 * 's' ends the page. */
typedef struct {
    uint8_t cmdID;
    uint8_t flag;
    uint8_t adfStatus;
    uint8_t reserved;
    uint32_t dataSize;
} ScanDataRsp;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#define VELKOR_WIRE_ASSERT(c, m) static_assert(c, m)
#else
#include <stddef.h>
#define VELKOR_WIRE_ASSERT(c, m) _Static_assert(c, m)
#endif

VELKOR_WIRE_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                   "the wire records are little-endian and copied as they are");
VELKOR_WIRE_ASSERT(sizeof(SCANINFO) == 160, "SCANINFO is 160 bytes");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nYear) == 12, "nYear at 12");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nTimeZone) == 18, "nTimeZone at 18");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nBedWidth) == 20, "nBedWidth at 20");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nWidthInBytes) == 64, "nWidthInBytes at 64");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nXResolution) == 88, "nXResolution at 88");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nXExtent) == 104, "nXExtent at 104");
VELKOR_WIRE_ASSERT(offsetof(SCANINFO, nMaximumBufferSize) == 156, "nMaximumBufferSize at 156");
VELKOR_WIRE_ASSERT(sizeof(ScanCmd) == 8, "ScanCmd is 8 bytes");
VELKOR_WIRE_ASSERT(sizeof(AbortScanCmd) == 8, "AbortScanCmd is 8 bytes");
VELKOR_WIRE_ASSERT(sizeof(ScanInfoCmd) == 168, "ScanInfoCmd is 168 bytes");
VELKOR_WIRE_ASSERT(offsetof(ScanInfoCmd, scanInfo) == 8, "scanInfo at 8");
VELKOR_WIRE_ASSERT(sizeof(StatusRsp) == 8, "StatusRsp is 8 bytes");
VELKOR_WIRE_ASSERT(sizeof(ADFStatusRsp) == 8, "ADFStatusRsp is 8 bytes");
VELKOR_WIRE_ASSERT(sizeof(ScanDataRsp) == 8, "ScanDataRsp is 8 bytes");
VELKOR_WIRE_ASSERT(offsetof(ScanDataRsp, dataSize) == 4, "dataSize at 4");

#undef VELKOR_WIRE_ASSERT

#endif
