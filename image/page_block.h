/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Memory for page images. */
#ifndef TAMRIK_IMAGE_PAGE_BLOCK_H
#define TAMRIK_IMAGE_PAGE_BLOCK_H

#include <stddef.h>

#ifdef __cplusplus
namespace imageproc
{

// A block for a page image, released with free(). A block of many
// megabytes is aligned to and backed by huge pages where the system offers
// them: a page is written once from end to end, and faulting it in 4 KiB at
// a time costs as much as a good part of decoding or scaling it.
void *AllocatePageBlock(size_t bytes);

} // namespace imageproc
#endif

#endif
