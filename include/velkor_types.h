/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Records and codes shared by the layers of the backend: the device record,
 * the scan parameters handed to the driver and the status vocabularies.
 * Plain C so that every layer and every outside program can use them. */
#ifndef TAMRIK_VELKOR_TYPES_H
#define TAMRIK_VELKOR_TYPES_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The codes below arrive from devices and from outside programs as plain
 * numbers, any of which a record may hold. C++ gives an enumeration without a
 * fixed type only the range its named values need, so there they are given
 * the range of int; C is unchanged. */
#ifdef __cplusplus
#define VELKOR_ENUM_RANGE : int
#else
#define VELKOR_ENUM_RANGE
#endif

/* Channel kind of a device record. A zeroed record has kind 0, which no
 * channel accepts. */
typedef enum VELKOR_ENUM_RANGE { IOTYPE_USB = 1, IOTYPE_NET = 2 } IOTYPE;

/* One drivable device, copied by value wherever it travels. Every text field
 * is zero-terminated; discovery zeroes the record before filling it. */
typedef struct VELKOR_Scanner {
    struct VELKOR_Scanner *next; /* never followed; records live in arrays */
    char brandName[32];
    char modelName[32];
    char deviceURI[128];
    int vendor_id;
    int product_id;
    int interface;
    char serial[32];
    int endpoint_bulkin;
    int endpoint_bulkout;
    IOTYPE type_io;
    int speed;
    char ipaddress[64];
    int port;
    bool isSupportADF;
    bool isRightRearBP;
} VELKOR_Scanner;

typedef VELKOR_Scanner VELKOR_Device;

/* Scan sources, colour modes and paper sizes as the SANE layer and the
 * protocol number them. */
typedef enum { ScanSource_Flatbed = 0, ScanSource_ADF = 1, ScanSource_Auto = 2 } SCAN_SOURCE;

typedef enum { BlackWhite = 1, Gray = 2, TrueColor = 4 } DATATYPE;

typedef enum {
    ScanSize_FullSize = 0,
    ScanSize_A4 = 1,
    ScanSize_Letter = 2,
    ScanSize_A5 = 3,
    ScanSize_B5 = 4,
    ScanSize_4x6 = 5,
    ScanSize_Custom = 6
} SCAN_PAPER_SIZE;

/* What the SANE layer asks of the driver for one page. */
typedef struct {
    unsigned int XRes;
    unsigned int YRes;
    unsigned int Left;
    unsigned int Top;
    int ScanColor;
    int ScanSource;
    unsigned int xResolution;
    unsigned int yResolution;
    unsigned int bitPerPixel;
    unsigned int widthPixel;
    unsigned int heightPixel;
} VELKOR_ScanParam;

/* The driver's status, numbered like SANE_Status so that it can be handed to
 * a front end unchanged. */
typedef enum {
    SCAN_STATUS_GOOD = 0,
    SCAN_STATUS_UNSUPPORTED = 1,
    SCAN_STATUS_CANCELLED = 2,
    SCAN_STATUS_DEVICE_BUSY = 3,
    SCAN_STATUS_INVAL = 4,
    SCAN_STATUS_EOF = 5,
    SCAN_STATUS_JAMMED = 6,
    SCAN_STATUS_NO_DOCS = 7,
    SCAN_STATUS_COVER_OPEN = 8,
    SCAN_STATUS_IO_ERROR = 9,
    SCAN_STATUS_NO_MEM = 10,
    SCAN_STATUS_ACCESS_DENIED = 11
} SCAN_Status;

typedef SCAN_Status STATUS_SCAN;

/* Feeder state as the device reports it in the ADF byte of its answers. */
typedef enum VELKOR_ENUM_RANGE {
    STATUS_ADF_PAPER_EMPTY = 0,
    STATUS_ADF_PAPER_EXIST = 1,
    STATUS_ADF_COVER_OPEN = 14,
    STATUS_ADF_JAM = 15
} STATUS_ADF;

typedef struct {
    STATUS_SCAN scan_status;
    STATUS_ADF adf_status;
} SCAN_RESULT;

/* Device status codes (0..43, as the device sends them) and the codes the
 * host's protocol operations make (100 and above). */
typedef enum _DevStatus VELKOR_ENUM_RANGE {
    STATUS_OK = 0,
    STATUS_ILLEGALCMD = 1,
    STATUS_USEWITHOUTLOCK = 2,
    STATUS_WARMINGUP = 3,
    STATUS_POWEREDOFF = 4,
    STATUS_COPYNOTLOCKED = 5,
    STATUS_UNKNOWNPARAMID = 6,
    STATUS_DATASIZEMISMATCH = 7,
    STATUS_PARAMINUSE = 8,
    STATUS_SCANSTOPPED = 9,
    STATUS_OUTOFMEMERY = 10,
    STATUS_FLASHDNFAIL = 11,
    STATUS_FAILDNMOTORTABLE = 12,
    STATUS_INVALIDFLASHADDR = 13,
    STATUS_INVALIDPARAMETERFMT = 14,
    STATUS_ERROR = 15,
    STATUS_INVALIDFLASHDATA = 27,
    STATUS_INCOMPLETEFLASHDATA = 43,
    STATUS_Timeout = 100,
    STATUS_Cancel = 101,
    STATUS_Error_App = 102,
    STATUS_Error_machine = 103,
    STATUS_Error_busy = 104,
    STATUS_Error_lock = 105,
    STATUS_Error_ADF_CoverOpen = 106,
    STATUS_Error_ADF_Jam = 107
} _DevStatus;

typedef _DevStatus DEVSTATUS;
typedef _DevStatus ERROR_CODE;

typedef enum {
    ScanStatus_Scanning = 0, /* a data block is announced */
    ScanStatus_End = 1       /* the page has ended */
} STATUS_SCAN_PAGE;

/* What one status poll of the device leaves behind. */
typedef struct {
    STATUS_SCAN_PAGE status;
    STATUS_ADF adfStatus;
    int data_size;
    ERROR_CODE error_code;
} ScanStatus;

#ifdef __cplusplus
}
#endif

#endif
