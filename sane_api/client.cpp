/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/client.h"

#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/never_destroyed.h"

extern "C" {
char gApplicationName[128];
bool gIsSimpleScanApp;
SANE_String_Const mode_list[4];
SANE_String_Const source_list[3];
SANE_String_Const paperSize_list[8];
}

namespace tamrik
{

// clang-format off
const PaperSize kPaperSizes[kPaperSizeCount] = {
    // name                      pageSize           width            height           feeder
    {N_("Full Size"),            ScanSize_FullSize, 0,               0,               true},
    {N_("A4 (210 x 297 mm)"),    ScanSize_A4,       SANE_FIX(210),   SANE_FIX(297),   true},
    {N_("Letter (8.5 x 11 in)"), ScanSize_Letter,   SANE_FIX(215.9), SANE_FIX(279.4), true},
    {N_("A5 (148 x 210 mm)"),    ScanSize_A5,       SANE_FIX(148),   SANE_FIX(210),   true},
    {N_("B5 (182 x 257 mm)"),    ScanSize_B5,       SANE_FIX(182),   SANE_FIX(257),   true},
    {N_("4x6 in"),               ScanSize_4x6,      SANE_FIX(101.6), SANE_FIX(152.4), false},
    {N_("Custom"),               ScanSize_Custom,   0,               0,               true},
};
// clang-format on

} // namespace tamrik

namespace
{

tamrik::ClientQuirks gQuirks;

// The quirks of a program by its name.
tamrik::ClientQuirks QuirksOf(const char *name)
{
    tamrik::ClientQuirks q;
    q.simple_scan_style = strncmp(name, "simple-scan", 11) == 0 || strncmp(name, "wps", 3) == 0;
    const bool efile = strcmp(name, "EFileApp") == 0;
    q.untranslated = efile || strstr(name, "office") != nullptr;
    q.feeder_named_adf = efile;
    q.flatbed_job_ends_once = efile;
    return q;
}

struct FreeDeleter {
    void operator()(char *p) const
    {
        std::free(p);
    }
};

// The strings the lists own; released when the lists are built again and at
// exit. The store itself is never destroyed, so that sane_tamrik_exit works
// from a host's exit handler too.
NeverDestroyed<std::vector<std::unique_ptr<char, FreeDeleter>>> gListStrings;

const char *owned_copy(const char *text)
{
    std::unique_ptr<char, FreeDeleter> copy(strdup(text));
    if (!copy)
        throw std::bad_alloc();
    gListStrings->push_back(std::move(copy));
    return gListStrings->back().get();
}

} // namespace

extern "C" {

const char *TL(const char *text)
{
    if (gQuirks.untranslated)
        return text;
    if (text == nullptr)
        return "";
    return dcgettext(TAMRIK_TEXT_DOMAIN, text, LC_MESSAGES);
}

} // extern "C"

namespace tamrik
{

void RecogniseClient()
{
    const pid_t pid = getpid();
    DBG_INFO("get PID=%d\n", pid);

    char path[1024] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) < 1)
        DBG_INFO("Fail to get process path!\n");

    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        DBG_INFO("Current process id: %d\n", pid);
        DBG_INFO("Current process name: \n");
        DBG_INFO("Current process path: %s\n", path);
        return;
    }
    const char *name = slash + 1;
    DBG_INFO("Current process id: %d\n", pid);
    DBG_INFO("Current process name: %s\n", name);
    DBG_INFO("Current process path:%s\n", path);
    RecogniseClientName(name);
    if (gQuirks.simple_scan_style)
        DBG_INFO("Current process is Simple-Scan style!\n");
}

const ClientQuirks &Quirks()
{
    return gQuirks;
}

void RecogniseClientName(const char *name)
{
    snprintf(gApplicationName, sizeof gApplicationName, "%s", name);
    gQuirks = QuirksOf(gApplicationName);
    gIsSimpleScanApp = gQuirks.simple_scan_style;
}

void ClearValueLists()
{
    for (auto &entry : mode_list)
        entry = nullptr;
    for (auto &entry : source_list)
        entry = nullptr;
    for (auto &entry : paperSize_list)
        entry = nullptr;
    gListStrings->clear();
}

void BuildValueLists()
{
    ClearValueLists();
    // The mode names stay English in every language: programs match them
    // (simple-scan looks for "Color", "Gray" and "Lineart" or "Black &
    // White"), scripts pass them, and over saned the backend's language is
    // the server's, not the user's. Front ends that show them translate them
    // themselves, as they do SANE's well-known names.
    mode_list[0] = "Color";
    mode_list[1] = "Gray";
    mode_list[2] = "Black & White";

    if (gQuirks.simple_scan_style) {
        // simple-scan style clients match the source names themselves.
        source_list[0] = owned_copy("Flatbed");
        source_list[1] = owned_copy("Automatic Document Feeder");
    } else {
        source_list[0] = owned_copy(TL("Flatbed"));
        source_list[1] = owned_copy(TL("Automatic Document Feeder"));
    }
    if (gQuirks.feeder_named_adf)
        source_list[1] = owned_copy(TL("ADF"));

    int i = 0;
    for (const PaperSize &paper : kPaperSizes)
        paperSize_list[i++] = owned_copy(TL(paper.name));
}

} // namespace tamrik
