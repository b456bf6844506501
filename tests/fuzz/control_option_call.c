/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* sane_tamrik_control_option called as a C front end calls it: in C any int
 * is a value of the action's enum type, also one that names no action. */
#include <sane/sane.h>

SANE_Status sane_tamrik_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                       void *value, SANE_Int *info);

SANE_Status control_option_from_c(SANE_Handle handle, SANE_Int option, int action, void *value,
                                  SANE_Int *info)
{
    return sane_tamrik_control_option(handle, option, action, value, info);
}
