/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The mount behind a test program's /tmp of its own (tests/private_tmp.h,
// tests/sane/sane_test_env.h); tests/private_tmp_mount.sh does the same for
// scripts. An empty tmpfs goes on /tmp, and the source and build trees are
// put back at their own paths where they lie in /tmp, each by a bind mount
// of the folder itself, so that a tree cloned or built under /tmp stays where
// the paths built into the tests say. A tree is put back at the path as
// given and at the path its symbolic links lead to.
#ifndef TAMRIK_TESTS_PRIVATE_TMP_MOUNT_H
#define TAMRIK_TESTS_PRIVATE_TMP_MOUNT_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace private_tmp
{

inline bool in_tmp(const std::string &path)
{
    return path.size() > 5 && path.compare(0, 5, "/tmp/") == 0;
}

inline bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool make_directories(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Mounts the tmpfs (with the mount flags `flags`) on /tmp and puts the
// folders of `keep` back. Call it in a mount namespace of the caller's own
// whose mounts do not propagate. False when a mount fails.
inline bool mount_keeping(const std::vector<std::string> &keep, unsigned long flags)
{
    std::vector<std::pair<std::string, int>> targets; // path, descriptor
    std::vector<int> fds;
    for (const std::string &dir : keep) {
        char real[PATH_MAX];
        if (realpath(dir.c_str(), real) == nullptr)
            continue;
        std::vector<std::string> paths;
        for (const std::string &p : {dir, std::string(real)})
            if (in_tmp(p))
                paths.push_back(p);
        if (paths.empty())
            continue;
        // The folder stays reachable through this descriptor once /tmp is
        // covered.
        const int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            for (int f : fds)
                close(f);
            return false;
        }
        fds.push_back(fd);
        for (const std::string &p : paths)
            targets.emplace_back(p, fd);
    }
    // Shorter paths first: a folder inside one already put back is in sight
    // with it.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const auto &a, const auto &b) { return a.first.size() < b.first.size(); });
    bool ok = mount("tmpfs", "/tmp", "tmpfs", flags, "mode=1777") == 0;
    for (const auto &[path, fd] : targets) {
        if (!ok || is_directory(path))
            continue;
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        ok = make_directories(path) &&
             mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    for (int fd : fds)
        close(fd);
    return ok;
}

// The trees this test program was built from and in.
inline std::vector<std::string> trees()
{
    return {TAMRIK_SOURCE_DIR, TAMRIK_BUILD_DIR};
}

} // namespace private_tmp

#endif
