/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* SNMPv1 codec: GetRequest and GetNextRequest messages for lists of object
 * identifiers given as dotted-decimal text, reading one variable binding at
 * a time out of a GetResponse, and text dumps of messages and raw bytes.
 * Every function returns -1 (SNMPTypeError) for failure. */
#ifndef TAMRIK_COMMON_SNMP_LITE_H
#define TAMRIK_COMMON_SNMP_LITE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t INT32;
typedef uint32_t UINT32;
typedef uint8_t UINT8;

typedef enum {
    SNMPTypeError = -1,
    SNMPTypeInteger = 0x02,
    SNMPTypeString = 0x04,
    SNMPTypeNull = 0x05,
    SNMPTypeObjectID = 0x06,
    SNMPTypeSequence = 0x30,
    SNMPTypeCounter = 0x41,
    SNMPTypeGauge = 0x42,
    SNMPTypeTimeTicks = 0x43,
    SNMPTypeGetRequest = 0xA0,
    SNMPTypeGetNextRequest = 0xA1,
    SNMPTypeGetResponse = 0xA2,
    SNMPTypeSetRequest = 0xA3,
    SNMPTypeTrap = 0xA4
} SNMPType;

/* Requests. output has no size: it must hold the whole message, at most
 * 39 + m + k * (9 + 5 * a) bytes for k objects of at most a arcs each and a
 * community of m bytes (at most SNMP_COMMUNITY_MAX). Each returns the
 * message length. properties is a null-terminated array. */
INT32 SNMPBuildGetRequest(UINT8 *output, char *property, INT32 requestID);
INT32 SNMPBuildGetRequestMulti(UINT8 *output, char **properties, INT32 requestID);
INT32 SNMPBuildGetNextRequest(UINT8 *output, char *property, INT32 requestID);
INT32 SNMPBuildGetNextRequestMulti(UINT8 *output, char **properties, INT32 requestID);

/* Checks that the len bytes at data are a GetResponse with error status and
 * error index 0 and returns the type code of the value of binding index
 * (from 0), or -1. requestID, when given, receives the request id; mibString,
 * when given, the binding's name as dotted text (4 * len + 1 bytes always
 * suffice). */
INT32 SNMPResponseType(UINT8 *data, INT32 len, INT32 index, INT32 *requestID, char *mibString);
/* The same checks; stores the value of binding index in output (outputSize
 * bytes): numbers as an INT32 (also returned), strings with a terminating
 * zero (the count of content bytes returned), object identifiers as dotted
 * text (the count of characters returned). -1 for any other type. */
INT32 SNMPResponseData(UINT8 *data, INT32 len, INT32 index, void *output, size_t outputSize);

/* Dumps. Neither takes a buffer size: output must hold SNMPPrintOutputSize(len)
 * bytes, which is enough for any input of len bytes, and neither writes more
 * than that. Each returns the number of characters written (the terminating
 * zero not counted). Not reentrant: one dump at a time. */
INT32 SNMPPrintPacket(char *output, UINT8 *data, INT32 len);
INT32 SNMPPrintBuffer(char *output, UINT8 *data, INT32 len);
/* Worst case of either dump: SNMP_PRINT_BYTES_PER_INPUT characters per input
 * byte and the terminator. 0 for a len below 0. */
size_t SNMPPrintOutputSize(INT32 len);

#define SNMP_PRINT_BYTES_PER_INPUT 600
/* Longest community the codec sends; a longer setting is ignored. */
#define SNMP_COMMUNITY_MAX 255
#define SNMP_DEFAULT_COMMUNITY "rdcomm"

#ifdef __cplusplus
}

#include <string>

/* The community sent in every request: the one last handed to
 * SNMPSetCommunity, SNMP_DEFAULT_COMMUNITY until then. The codec reads no
 * settings of its own; the driver hands it the one of tamrik.conf when it
 * starts (Drv_init). */
const std::string &SNMPCommunity();
/* Makes community the one sent from now on; false, and the one before stays,
 * when it is empty or longer than SNMP_COMMUNITY_MAX. Set it before requests
 * are built on other threads: the setting is not locked. */
bool SNMPSetCommunity(const std::string &community) noexcept;
/* Whether the last dump had to drop text to stay within its capacity (never,
 * when the capacity bound holds; the fuzz targets check it). */
bool SNMPPrintTruncated();
#endif

#endif
