/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Initialises the backend the way a front end does and prints what it
// recognised and built, one "key=value" line each. Run under different
// program names by the client tests.
//   tamrik-client-probe [LOCALEDIR]
// With LOCALEDIR the message domain is bound there first (the backend itself
// binds nothing).
#include <libintl.h>
#include <locale.h>
#include <stdio.h>

#include "sane_api/client.h"
#include "sane_api/entry.h"

namespace
{

template <size_t N> void print_list(const char *key, SANE_String_Const (&list)[N])
{
    printf("%s=", key);
    for (size_t i = 0; i < N && list[i] != nullptr; ++i)
        printf("%s%s", i ? "|" : "", list[i]);
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    if (argc > 1) {
        bindtextdomain(TAMRIK_TEXT_DOMAIN, argv[1]);
        bind_textdomain_codeset(TAMRIK_TEXT_DOMAIN, "UTF-8");
    }
    SANE_Int version = 0;
    const SANE_Status status = sane_tamrik_init(&version, nullptr);
    printf("status=%d\n", status);
    printf("version=0x%08x\n", static_cast<unsigned>(version));
    printf("name=%s\n", gApplicationName);
    printf("simple=%d\n", gIsSimpleScanApp ? 1 : 0);
    print_list("mode", mode_list);
    print_list("source", source_list);
    print_list("paper", paperSize_list);
    sane_tamrik_exit();
    return 0;
}
