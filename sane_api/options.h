/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The option table of a SANE handle: the options, their value lists,
// and how setting one option moves the others (the source switch, paper
// sizes, the corners of the scan area).
//
// Values are checked as the descriptors say: a range value is held within
// its range and to a tenth of a millimetre, a resolution goes to the nearest
// entry of its list, a string must name an entry of its list (also in
// another case, by a leading part, or by its English name); what was changed
// is reported as SANE_INFO_INEXACT and written back. The scan area is what
// the four corners enclose; page-width and page-height are its size, and
// setting one moves the bottom-right corner.
//
// A fresh handle's area is the whole area its device lets a front end ask
// for, the paper size "Full Size". Setting an option to the value it has
// changes nothing.
//
// The resolution lists and the ranges are the device's facts
// (common/device_facts), shared by all handles of that kind of device, and
// never change; the source and paper-size lists belong to each handle, so
// that what one handle does to its lists (a device without feeder, a switch
// to the feeder) never shows in another's table.
#ifndef TAMRIK_SANE_API_OPTIONS_H
#define TAMRIK_SANE_API_OPTIONS_H

#include <stddef.h>

#include <sane/sane.h>

#include "sane_api/handle.h"

extern "C" {

const SANE_Option_Descriptor *sane_tamrik_get_option_descriptor(SANE_Handle handle,
                                                                SANE_Int option);
SANE_Status sane_tamrik_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                       void *value, SANE_Int *info);
}

namespace tamrik
{

// Fills the option table and values of a new handle from its device record
// and sets its user_params. Throws std::bad_alloc when a copy cannot be had.
void init_options(SaneHandle *handle);

// The source switch: adapts resolutions, preview, skip-blank-pages and the
// paper list to the flatbed or the feeder named by val (an entry of the
// handle's source list, or its English name), and places a paper size that
// the corners hold where its sheet lies on that source; any other text
// changes nothing. Always SANE_STATUS_GOOD.
SANE_Status mode_update(SaneHandle *handle, SANE_String_Const val);

// One more than the length of the longest string of a null-terminated
// list (the room its values need, terminator included); 1 for an empty list.
size_t max_string_size(const SANE_String_Const *list);

} // namespace tamrik

#endif
