/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The calling program as the backend sees it: its name, the translated
 * texts it is shown, and the value lists built for it at initialisation
 * (modes, sources and paper sizes). */
#ifndef TAMRIK_SANE_API_CLIENT_H
#define TAMRIK_SANE_API_CLIENT_H

#include <stdbool.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAMRIK_TEXT_DOMAIN "sane_tamrik_drv"

/* Process-wide state, shared by all handles. */
extern char gApplicationName[128];
extern bool gIsSimpleScanApp;
extern SANE_String_Const mode_list[4];
extern SANE_String_Const source_list[3];
extern SANE_String_Const paperSize_list[8];

/* The text to show for a built-in English text: translated through the
 * "sane_tamrik_drv" catalogue unless the client asks for none. */
const char *TL(const char *text);
/* Marks a text for the message template where TL is applied later. */
#define N_(text) text

#ifdef __cplusplus
}

namespace tamrik
{

// What the backend does differently for the calling program. It is
// recognised once, from the program's name, when the backend initialises;
// the rest of the backend reads this record and never the name.
struct ClientQuirks {
    // Names beginning "simple-scan" or "wps": the source names stay
    // untranslated, since such clients match them themselves.
    bool simple_scan_style = false;
    // "EFileApp" and names containing "office": no text is translated.
    bool untranslated = false;
    // "EFileApp": the feeder is listed as "ADF".
    bool feeder_named_adf = false;
    // "EFileApp": a finished flatbed job stays finished, so that a further
    // start answers SANE_STATUS_NO_DOCS as at the end of a feeder job.
    bool flatbed_job_ends_once = false;
};
// The quirks of the client recognised; none before the first recognition.
const ClientQuirks &Quirks();

// Reads the name of the running program and recognises the client by it,
// writing what it finds to the debug log. A program whose path cannot be
// read leaves everything as it was.
void RecogniseClient();
// Recognises the client by the program name `name`: sets gApplicationName,
// gIsSimpleScanApp and the quirks. Tests call it to play a client.
void RecogniseClientName(const char *name);

// Builds mode_list, source_list and paperSize_list for the client
// recognised; throws std::bad_alloc when a copy cannot be had.
void BuildValueLists();
// Empties the lists and releases the texts they own.
void ClearValueLists();

// The paper sizes, in the order of the "Page Size" list and of
// SCAN_PAPER_SIZE, which is also the order a value is matched against them.
// "Full Size" is the whole area the device lets a front end ask for, and
// has no size of its own here; "Custom" keeps the size in force; the feeder
// takes no 4x6 in cards.
struct PaperSize {
    const char *name;
    SCAN_PAPER_SIZE size;
    SANE_Word width, height;
    bool on_feeder;
};
constexpr int kPaperSizeCount = 7;
extern const PaperSize kPaperSizes[kPaperSizeCount];

} // namespace tamrik
#endif

#endif
