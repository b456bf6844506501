/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The debug log: three levels, each with its own stdio sink. Nothing is
 * written until a sink is set, by the trigger file at initialisation, by a
 * host through px_dbg_start, or through g_print2std.
 *
 * A line is "LEVEL: File[ FILE ], at Line[ LINE ], Pid[ PID ] : MESSAGE",
 * with ", Device[ LABEL ]" before the " : " while a tamrik::LogContext is
 * set on the writing thread. Each line is formatted whole before it is
 * written. */
#ifndef TAMRIK_COMMON_DEBUGTOOL_H
#define TAMRIK_COMMON_DEBUGTOOL_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE *g_err_file;
extern FILE *g_warn_file;
extern FILE *g_info_file;
extern int g_print2std;
/* The stream the backend opened for the trigger file, or null. It is closed
 * when the log is opened again and when the backend exits; the sinks that
 * point at it are then set to null. */
extern FILE *debug_file;

void px_dbg_start(FILE *err, FILE *warn, FILE *info);

void __DBG_INFO(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void __DBG_WARN(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void __DBG_ERR(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}

#include <string>

namespace tamrik
{

/* Closes the log opened before, if any, and opens it on the trigger file at
 * path when that is there and may be trusted: a regular file with one link,
 * owned by the effective user or by root, that neither its group nor others
 * may write. Anything else is left untouched and the log stays off, since
 * anyone may put a file at a fixed path in /tmp and the trace names the
 * user's devices. The three sinks are then set to the log.
 *
 * Several processes may write the file at once (saned starts one per
 * connection): each line goes to its end in one write. The file is emptied
 * only by a process that finds no other one holding it open: each holds a
 * shared lock (flock) on it while it has it open, and the process that gets
 * the exclusive lock without waiting empties it. */
void StartDebugLog(const char *path);
/* Closes the log StartDebugLog opened; sinks that point at it go quiet,
 * those that a host set are left as they are. */
void StopDebugLog();

/* While it lives, every line the thread that made it writes names `label`
 * (a device's address or serial) as its device. The innermost of nested
 * contexts names the line. */
class LogContext
{
  public:
    explicit LogContext(const std::string &label);
    ~LogContext();
    LogContext(const LogContext &) = delete;
    LogContext &operator=(const LogContext &) = delete;

    const char *label() const
    {
        return label_.c_str();
    }

  private:
    std::string label_;
    const LogContext *outer_;
};

} // namespace tamrik
#endif

/* Every trace line goes through these, so that the caller's file and line
 * are the ones printed. */
#define DBG_INFO(...) __DBG_INFO(__FILE__, __LINE__, __VA_ARGS__)
#define DBG_WARN(...) __DBG_WARN(__FILE__, __LINE__, __VA_ARGS__)
#define DBG_ERR(...) __DBG_ERR(__FILE__, __LINE__, __VA_ARGS__)

#endif
