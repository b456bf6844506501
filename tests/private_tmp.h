/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A /tmp of the test's own, for test programs that meet the backend's fixed
// paths there: the debug-log trigger /tmp/velkor_sane and the page file
// /tmp/tmpscan.jpg. Other developers' tests use the same paths at the same
// time, and a developer may keep a trace file there. (tests/private_tmp.sh
// does the same for a command.)
#ifndef TAMRIK_TESTS_PRIVATE_TMP_H
#define TAMRIK_TESTS_PRIVATE_TMP_H

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "private_tmp_mount.h"

namespace private_tmp
{

// Puts this process (and the programs it starts from now on) into a mount
// namespace of its own with an empty tmpfs on /tmp. False when that cannot
// be had (without root).
inline bool enter()
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    // Nothing mounted from here on may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // The source and build trees stay in sight where they lie in /tmp.
    return mount_keeping(trees(), MS_NOSUID | MS_NODEV);
}

// Enters the private /tmp before the first case of a test program. As root
// not getting one fails the run; without root the cases run on the shared
// /tmp, where they move a developer's files aside (MovedAside).
class Environment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (geteuid() == 0) {
            ASSERT_TRUE(enter()) << "no private /tmp although root";
        }
    }
};

// Moves whatever is at `path` aside while it lives, into a folder in /tmp
// (a rename keeps the file itself, open or not), and puts it back at the
// end. What the test left at the path is removed first.
class MovedAside
{
  public:
    explicit MovedAside(std::string path) : path_(std::move(path))
    {
        struct stat st;
        if (lstat(path_.c_str(), &st) != 0)
            return;
        std::string folder = "/tmp/tamrik-saved.XXXXXX";
        std::vector<char> buf(folder.begin(), folder.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            return;
        folder_ = buf.data();
        if (rename(path_.c_str(), saved().c_str()) != 0) {
            rmdir(folder_.c_str());
            folder_.clear();
            ok_ = false;
        }
    }
    ~MovedAside()
    {
        unlink(path_.c_str());
        if (!folder_.empty()) {
            rename(saved().c_str(), path_.c_str());
            rmdir(folder_.c_str());
        }
    }
    MovedAside(const MovedAside &) = delete;
    MovedAside &operator=(const MovedAside &) = delete;
    // False when a file was there and could not be moved.
    bool ok() const
    {
        return ok_;
    }

  private:
    std::string saved() const
    {
        return folder_ + "/saved";
    }
    std::string path_, folder_;
    bool ok_ = true;
};

} // namespace private_tmp

#endif
