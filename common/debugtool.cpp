/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/debugtool.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

extern "C" {
FILE *g_err_file = nullptr;
FILE *g_warn_file = nullptr;
FILE *g_info_file = nullptr;
int g_print2std = 0;
FILE *debug_file = nullptr;
}

namespace
{

// Guards the sinks and the backend's own log: a line for that log is written
// under it, so that the log is never closed under a writer.
std::mutex gSinks;
// How deep this thread holds gSinks.
thread_local int tHeld = 0;

// gSinks, taken once by a thread however deep its calls go: a line written
// from a signal handler while the thread held it goes on instead of waiting
// for ever. (A recursive mutex will not do: the child of a fork could not
// release the one its forking thread held.)
class SinksHeld
{
  public:
    SinksHeld()
    {
        if (tHeld++ == 0)
            gSinks.lock();
    }
    ~SinksHeld()
    {
        release();
    }
    SinksHeld(const SinksHeld &) = delete;
    SinksHeld &operator=(const SinksHeld &) = delete;

    void release()
    {
        if (held_ && --tHeld == 0)
            gSinks.unlock();
        held_ = false;
    }

  private:
    bool held_ = true;
};
// The stream StartDebugLog opened; debug_file shows it, but a host may
// write debug_file, and only this one is ever closed here.
FILE *gOwnLog = nullptr;

// A child forked while another thread writes a line would find the lock held
// for ever.
void lock_sinks()
{
    gSinks.lock();
}
void unlock_sinks()
{
    gSinks.unlock();
}
[[maybe_unused]] const int kForkHandlers = pthread_atfork(lock_sinks, unlock_sinks, unlock_sinks);

thread_local const tamrik::LogContext *tContext = nullptr;

// A line, prefix and message, formatted whole before it is written; in
// place unless it is long, so that most lines need no memory (one may
// report that there is none left).
class Line
{
  public:
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        add_v(format, args);
        va_end(args);
    }

    __attribute__((format(printf, 2, 0))) void add_v(const char *format, va_list args)
    {
        va_list again;
        va_copy(again, args);
        const int n = spilled_ ? vsnprintf(nullptr, 0, format, args)
                               : vsnprintf(short_ + size_, sizeof short_ - size_, format, args);
        if (n > 0 && (spilled_ || size_ + static_cast<size_t>(n) >= sizeof short_))
            spill(static_cast<size_t>(n), format, again);
        else if (n > 0)
            size_ += static_cast<size_t>(n);
        va_end(again);
    }

    const char *data() const
    {
        return spilled_ ? long_.data() : short_;
    }
    size_t size() const
    {
        return size_;
    }

  private:
    __attribute__((format(printf, 3, 0))) void spill(size_t n, const char *format, va_list args)
    {
        if (!spilled_)
            long_.assign(short_, size_);
        spilled_ = true;
        long_.resize(size_ + n + 1);
        vsnprintf(&long_[size_], n + 1, format, args);
        size_ += n;
        long_.resize(size_);
    }

    char short_[1024];
    std::string long_;
    size_t size_ = 0;
    bool spilled_ = false;
};

// Prefixes are "INFO", "WARN" and "ERR ", all equally wide.
__attribute__((format(printf, 5, 0))) void format_line(Line &text, const char *tag,
                                                       const char *file, int line,
                                                       const char *format, va_list args)
{
    text.add("%s: File[ %s ], at Line[ %-5d ], Pid[ %ld ]", tag, file, line,
             static_cast<long>(getpid()));
    if (tContext != nullptr)
        text.add(", Device[ %s ]", tContext->label());
    text.add(" : ");
    text.add_v(format, args);
}

// One write for the whole line, so that it lands whole at the end of the
// file whoever else appends; a write cut short (a signal, a full disk) goes
// on with the rest.
void write_whole(int fd, const Line &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// One level's work: write prefix and message to its sink, or, with no sink
// and g_print2std set, attach the standard stream for the next call.
__attribute__((format(printf, 6, 0))) void log_to(FILE *&sink, FILE *standard, const char *tag,
                                                  const char *file, int line, const char *format,
                                                  va_list args)
{
    SinksHeld hold;
    FILE *const target = sink;
    if (target == nullptr) {
        if (g_print2std != 0)
            sink = standard;
        return;
    }
    Line text;
    try {
        format_line(text, tag, file, line, format, args);
    } catch (const std::bad_alloc &) {
        return; // a line too long for the memory left
    }
    if (target == gOwnLog) {
        write_whole(fileno(target), text);
        return;
    }
    hold.release();
    // A host's stream: one line at a time, whole, when several threads write.
    flockfile(target);
    fwrite(text.data(), 1, text.size(), target);
    fflush(target);
    funlockfile(target);
}

bool trusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == geteuid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Another process of the backend holds the exclusive lock only while it
// empties the file, so a few short tries get the shared one. Without it the
// log is written all the same, only not counted as open here.
void hold_shared(int fd)
{
    static const int kTries = 50;
    static const struct timespec kPause = {0, 1000000};
    for (int i = 0; i < kTries; ++i) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR))
            return;
        nanosleep(&kPause, nullptr);
    }
}

// Empties the file only when no other process has it open, never waiting
// for a lock: anyone who may read the file may lock it. A file that cannot
// be emptied takes the lines after what it holds.
void share(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        while (ftruncate(fd, 0) != 0 && errno == EINTR) {
        }
    }
    hold_shared(fd);
}

bool clear_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The trigger file as the log, or null. Only what is a regular file by its
// name is opened at all (opening a FIFO or a device may wait, or act), and
// that open does not wait either; what the descriptor shows is what counts,
// since the name may have been swapped meanwhile.
FILE *open_trusted(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !trusted(st))
        return nullptr;
    const int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    FILE *const log =
        fstat(fd, &st) == 0 && trusted(st) && clear_nonblocking(fd) ? fdopen(fd, "a") : nullptr;
    if (log == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(log, nullptr, _IONBF, 0); // what a host writes to debug_file keeps its place
    share(fd);
    return log;
}

// Under gSinks. Closing the descriptor lets go of its lock; an explicit
// unlock would also take it from a forked process that shares it.
void close_own_log()
{
    if (gOwnLog == nullptr)
        return;
    for (FILE **sink : {&g_err_file, &g_warn_file, &g_info_file}) {
        if (*sink == gOwnLog)
            *sink = nullptr;
    }
    if (debug_file == gOwnLog)
        debug_file = nullptr;
    fclose(gOwnLog);
    gOwnLog = nullptr;
}

} // namespace

namespace tamrik
{

void StartDebugLog(const char *path)
{
    const SinksHeld hold;
    close_own_log();
    gOwnLog = open_trusted(path);
    if (gOwnLog != nullptr)
        debug_file = g_err_file = g_warn_file = g_info_file = gOwnLog;
}

void StopDebugLog()
{
    const SinksHeld hold;
    close_own_log();
}

LogContext::LogContext(const std::string &label) : label_(label), outer_(tContext)
{
    // A label may come from the network: a control character would end the
    // line, or forge another.
    for (char &c : label_) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    tContext = this;
}

LogContext::~LogContext()
{
    tContext = outer_;
}

} // namespace tamrik

extern "C" {

void px_dbg_start(FILE *err, FILE *warn, FILE *info)
{
    const SinksHeld hold;
    if (err != nullptr) {
        g_err_file = err;
        g_warn_file = warn;
    }
    if (info != nullptr)
        g_info_file = info;
}

#define TAMRIK_LEVEL(fn, sink, standard, tag)                                                      \
    void fn(const char *file, int line, const char *format, ...)                                   \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        log_to(sink, standard, tag, file, line, format, args);                                     \
        va_end(args);                                                                              \
    }

TAMRIK_LEVEL(__DBG_INFO, g_info_file, stdout, "INFO")
TAMRIK_LEVEL(__DBG_WARN, g_warn_file, stderr, "WARN")
TAMRIK_LEVEL(__DBG_ERR, g_err_file, stderr, "ERR ")

#undef TAMRIK_LEVEL
}
