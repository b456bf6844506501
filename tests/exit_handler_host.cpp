/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A host that calls the backend from its own exit handler, as some front
// ends do. The handler is registered before the backend is loaded, so at
// exit the library's own clean-up runs first and the handler after it.
//   tamrik-exit-handler-host LIBRARY COMMUNITY [DEVICE]
// COMMUNITY is the one the tamrik.conf in use names. With DEVICE the host
// also opens that device and leaves the handle open, so that the exit
// handler's sane_tamrik_exit has a handle and a registry to release. With
// --list in place of DEVICE it lists the devices instead, which leaves the
// broadcast running in the background: sane_tamrik_exit must end its thread. Exits 0
// when sane_tamrik_exit and a request built in the handler work; 1 when the
// request lacks the community; a crash otherwise.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sane/sane.h>

#include "common/snmp_lite.h"

namespace
{

using InitFn = SANE_Status (*)(SANE_Int *, SANE_Auth_Callback);
using ExitFn = void (*)();
using OpenFn = SANE_Status (*)(SANE_String_Const, SANE_Handle *);
using ListFn = SANE_Status (*)(const SANE_Device ***, SANE_Bool);
using BuildFn = INT32 (*)(UINT8 *, char *, INT32);

ExitFn gExit;
BuildFn gBuild;
const char *gCommunity;

// The community bytes of a GetRequest: 30 len 02 01 00 04 n ...
bool carries_community(const UINT8 *m, INT32 n, const char *community)
{
    const size_t len = strlen(community);
    return n > 7 && m[5] == 0x04 && m[6] == len && static_cast<size_t>(n) >= 7 + len &&
           memcmp(m + 7, community, len) == 0;
}

void in_exit_handler()
{
    gExit();
    UINT8 m[128];
    char oid[] = "1.3.6.1.2.1.1.5.0";
    const INT32 n = gBuild(m, oid, 0);
    printf("exit handler: sane_tamrik_exit returned, request of %d bytes\n", n);
    fflush(stdout);
    if (!carries_community(m, n, gCommunity))
        _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    gCommunity = argv[2];
    atexit(in_exit_handler);
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (lib == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "sane_tamrik_init"));
    gExit = reinterpret_cast<ExitFn>(dlsym(lib, "sane_tamrik_exit"));
    gBuild = reinterpret_cast<BuildFn>(dlsym(lib, "SNMPBuildGetRequest"));
    if (init == nullptr || gExit == nullptr || gBuild == nullptr)
        return 2;
    SANE_Int version = 0;
    if (init(&version, nullptr) != SANE_STATUS_GOOD)
        return 2;
    // The community is read at the first request, before exit.
    UINT8 m[128];
    char oid[] = "1.3.6.1.2.1.1.5.0";
    if (!carries_community(m, gBuild(m, oid, 0), gCommunity))
        return 2;
    if (argc == 4 && strcmp(argv[3], "--list") == 0) {
        auto list = reinterpret_cast<ListFn>(dlsym(lib, "sane_tamrik_get_devices"));
        const SANE_Device **devices = nullptr;
        if (list == nullptr || list(&devices, SANE_FALSE) != SANE_STATUS_GOOD)
            return 2;
        printf("listed %s; the broadcast goes on\n", devices[0]->name);
    } else if (argc == 4) {
        auto open = reinterpret_cast<OpenFn>(dlsym(lib, "sane_tamrik_open"));
        SANE_Handle handle = nullptr;
        if (open == nullptr || open(argv[3], &handle) != SANE_STATUS_GOOD)
            return 2;
        printf("opened %s; the handle stays open\n", argv[3]);
    }
    puts("initialised; returning from main");
    return 0;
}
