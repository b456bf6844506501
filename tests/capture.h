/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Captures what a piece of code writes to a standard stream's descriptor.
#ifndef TAMRIK_TESTS_CAPTURE_H
#define TAMRIK_TESTS_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <string>

class FdCapture
{
  public:
    FdCapture(FILE *stream) : stream_(stream), fd_(fileno(stream))
    {
        fflush(stream_);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~FdCapture()
    {
        restore();
        fclose(file_);
    }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string text()
    {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    FILE *stream_;
    int fd_;
    FILE *file_;
    int saved_;
};

// Reads a whole stdio stream from its start. The backend's log takes the
// stream's lock for each line; holding it here keeps a line that another
// thread writes meanwhile from landing where the read rewound to, over the
// start of the log. Writing goes on at the end.
inline std::string stream_text(FILE *f)
{
    flockfile(f);
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fseek(f, 0, SEEK_END);
    funlockfile(f);
    return out;
}

#endif
