/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Runs a command and prints what it took: "WALL_US CPU_US PEAK_KIB" (wall
// time, user and system time, peak resident memory) on standard error, or
// into FILE with -o FILE, in microseconds where GNU time prints hundredths
// of seconds.
//   bench-usage [-o FILE] CMD [ARGS...]
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long us(const timeval &tv)
{
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    const char *file = nullptr;
    if (argc > 2 && strcmp(argv[1], "-o") == 0) {
        file = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fputs("usage: bench-usage [-o FILE] CMD [ARGS...]\n", stderr);
        return 2;
    }
    const long long t0 = now_us();
    // fork, not a spawn that shares this process's memory: the peak of the
    // command must not start from this one's.
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[first], argv + first);
        perror(argv[first]);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        perror("bench-usage");
        return 1;
    }
    const long long wall = now_us() - t0;
    FILE *out = file ? fopen(file, "w") : stderr;
    if (out == nullptr) {
        perror(file);
        return 1;
    }
    fprintf(out, "%lld %lld %ld\n", wall, us(usage.ru_utime) + us(usage.ru_stime), usage.ru_maxrss);
    if (file)
        fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
