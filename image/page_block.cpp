/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/page_block.h"

#include <stdlib.h>
#include <sys/mman.h>

namespace imageproc
{

void *AllocatePageBlock(size_t bytes)
{
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= 4 * kHuge) {
        void *p = nullptr;
        if (posix_memalign(&p, kHuge, bytes) != 0)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(p, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
        return p;
    }
    return malloc(bytes);
}

} // namespace imageproc
