/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The SANE-layer tests run in namespaces of their own: a network namespace
// (loopback and whatever the test adds; discovery reaches nothing of this
// machine's) and a mount namespace whose /tmp is a private tmpfs, so that the
// backend's fixed paths there (the debug-log trigger /tmp/velkor_sane, the
// page file) are the test's alone; the source and build trees stay in sight
// where they lie in /tmp. main() enters them before anything runs.
#ifndef TAMRIK_TESTS_SANE_TEST_ENV_H
#define TAMRIK_TESTS_SANE_TEST_ENV_H

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/transport/net/netns.h"
#include "tests/private_tmp_mount.h"

namespace sane_test
{

// The cache folder of the tests' listings (in the private /tmp).
constexpr const char kUserCache[] = "/tmp/user-cache";

// Forgets the printers that earlier cases' listings remembered: each case
// starts without a printer cache.
inline void forget_remembered_printers()
{
    netns::run(std::string("rm -rf ") + kUserCache);
}

inline bool &isolated()
{
    static bool value = false;
    return value;
}

// Enters the namespaces; false (and the tests skip) where this process may
// not make them.
inline bool enter_private_namespaces()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !private_tmp::mount_keeping(private_tmp::trees(), 0))
        return false;
    // The printers that listings remember go to the private /tmp, never to
    // the user's cache folder.
    setenv("XDG_CACHE_HOME", kUserCache, 1);
    isolated() = netns::run("ip link set lo up") && netns::in_own_namespace();
    return isolated();
}

} // namespace sane_test

// Skips without root; as root, failing to make the namespaces is a failure.
#define REQUIRE_PRIVATE_NAMESPACES()                                                               \
    do {                                                                                           \
        if (!sane_test::isolated() && geteuid() != 0)                                              \
            GTEST_SKIP() << "needs root for private network and mount namespaces";                 \
        ASSERT_TRUE(sane_test::isolated()) << "no private network and mount namespaces";           \
    } while (0)

#endif
