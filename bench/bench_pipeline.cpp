/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The image pipeline of a scan, in process: from the page's JPEG bytes to
// the finished lines (the band decoder, then the page stream: scaling and
// packing), against djpeg decoding the same bytes, in one run. Line art,
// gray and colour at 300 and 600 dpi as scanned, and at 200 dpi, scanned at
// 300 and scaled; each page once as paper (bench/page_fixture.h) and once
// as the simulator's chart.
//
//   build/bench/bench_pipeline [RUNS]      (RUNS: 9)
//
// Times are medians of RUNS runs, the pipeline and djpeg taking turns:
// processor time (every thread of the pipeline; djpeg's user and system
// time) and wall time (djpeg's from its start to its exit). Peak memory is
// what one run of the pipeline adds to the resident memory of a fresh
// process, its high-water mark reset first.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "image/band_decode.h"
#include "image/page_stream.h"
#include "image/threshold.h"
#include "jpeg_fixture.h"
#include "page_fixture.h"
#include "tools/sim/test_chart.h"
#include "velkor_types.h"

extern char **environ;

namespace
{

enum class Mode { kLineArt, kGray, kColour };

const char *name(Mode mode)
{
    return mode == Mode::kLineArt ? "line-art" : mode == Mode::kGray ? "gray" : "colour";
}

struct Case {
    Mode mode;
    unsigned int dpi;        // asked for
    unsigned int device_dpi; // scanned at
    bool chart;
    std::vector<uint8_t> jpeg;
    std::string file;
    std::vector<double> cpu, wall, djpeg_cpu, djpeg_wall;
    double peak_mb = 0;
};

std::string scratch_path(const Case &c)
{
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/tamrik_bench_pipeline_" + std::to_string(getpid()) +
           "_" + name(c.mode) + "_" + std::to_string(c.device_dpi) + (c.chart ? "_chart" : "") +
           ".jpg";
}

// The page the device sends for a case, made once per kind of page.
std::vector<uint8_t> page_jpeg(Mode mode, unsigned int dpi, bool chart)
{
    const int channels = mode == Mode::kColour ? 3 : 1;
    const bench_page::Size size = bench_page::a4(dpi);
    if (chart)
        return tamrik_sim::EncodeChartJpeg(int(size.width), int(size.height), channels, int(dpi),
                                           int(dpi), 85);
    return fixture::encode_jpeg(bench_page::make_page(size, unsigned(channels), dpi), size.width,
                                size.height, channels, 85);
}

double now(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The band function has no context: the bytes of the page being decoded.
const std::vector<uint8_t> *gBytes;
size_t gAt;

int next_band(char *buffer, size_t *size)
{
    const size_t n = std::min<size_t>(gBytes->size() - gAt, JPEG_BAND_CAPACITY);
    if (n == 0)
        return SCAN_STATUS_EOF;
    memcpy(buffer, gBytes->data() + gAt, n);
    gAt += n;
    *size = n;
    return SCAN_STATUS_GOOD;
}

// Where the finished lines go: a block of the size a reader's queue uses,
// filled over and over.
struct Run {
    const Case *c;
    std::unique_ptr<tamrik::PageStream> stream;
    std::vector<uint8_t> block = std::vector<uint8_t>(256 * 1024);
    size_t at = 0;
    bool ok = true;
};

bool take_finished(void *ctx, const uint8_t *line, size_t bytes)
{
    Run &run = *static_cast<Run *>(ctx);
    if (run.at + bytes > run.block.size())
        run.at = 0;
    memcpy(run.block.data() + run.at, line, std::min(bytes, run.block.size()));
    run.at += bytes;
    return true;
}

// A decoded line into the page stream, which is made at the first line, as
// a scan job makes it once the frame is known.
void take_line(unsigned char *data, size_t size, int line, void *caller)
{
    Run &run = *static_cast<Run *>(caller);
    if (line == 0) {
        const bench_page::Size s = bench_page::a4(run.c->device_dpi);
        const uint32_t channels = run.c->mode == Mode::kColour ? 3 : 1;
        tamrik::PageShape shape;
        if (tamrik::ShapePage(s.width, s.height, channels, run.c->dpi, run.c->device_dpi,
                              run.c->device_dpi, run.c->mode == Mode::kLineArt,
                              &shape) != SANE_STATUS_GOOD ||
            size != size_t(s.width) * channels) {
            run.ok = false;
            return;
        }
        run.stream = std::make_unique<tamrik::PageStream>(shape, take_finished, &run);
    }
    if (run.stream && run.stream->Push(data) != SANE_STATUS_GOOD)
        run.ok = false;
}

// The whole pipeline for one page; false when it did not give the page.
bool run_pipeline(const Case &c)
{
    Run run;
    run.c = &c;
    gBytes = &c.jpeg;
    gAt = 0;
    JpegDecompressInfo info;
    memset(&info, 0, sizeof info);
    info.getBandFunc = next_band;
    info.callback = take_line;
    info.caller = &run;
    JPEGDecompressStart(&info, false);
    return run.ok && run.stream && run.stream->Finish() == SANE_STATUS_GOOD;
}

// djpeg of the case's file to /dev/null: its processor and wall time.
bool run_djpeg(const Case &c, double *cpu, double *wall)
{
    const double t0 = now(CLOCK_MONOTONIC);
    pid_t pid;
    const char *argv[] = {"djpeg", "-outfile", "/dev/null", c.file.c_str(), nullptr};
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    *wall = now(CLOCK_MONOTONIC) - t0;
    *cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return true;
}

long status_kib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, n) == 0)
            kib = atol(line + n);
    fclose(f);
    return kib;
}

// The resident memory the pipeline adds at its peak: measured in a fresh
// process of this program (pipeline_peak below), where no memory freed
// before is there to be reused.
double pipeline_peak_mb(const Case &c)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string mode = std::to_string(int(c.mode)), dpi = std::to_string(c.dpi),
                      device_dpi = std::to_string(c.device_dpi);
    const char *argv[] = {"bench_pipeline",   "--peak",       mode.c_str(), dpi.c_str(),
                          device_dpi.c_str(), c.file.c_str(), nullptr};
    pid_t pid;
    const bool started = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                                     const_cast<char **>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char text[64] = {};
    const ssize_t got = started ? read(out[0], text, sizeof text - 1) : -1;
    close(out[0]);
    int status = 0;
    if (started)
        waitpid(pid, &status, 0);
    return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? atof(text) : -1;
}

std::vector<uint8_t> read_file(const char *path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// bench_pipeline --peak MODE DPI DEVICE_DPI FILE: prints the megabytes one
// run of the pipeline over the page in FILE adds to the resident memory.
int pipeline_peak(char **argv)
{
    InitThresholdTable();
    Case c;
    c.mode = Mode(atoi(argv[2]));
    c.dpi = unsigned(atoi(argv[3]));
    c.device_dpi = unsigned(atoi(argv[4]));
    c.jpeg = read_file(argv[5]);
    // Writing 5 resets the high-water mark to what is resident now.
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (c.jpeg.empty() || fd < 0 || write(fd, "5", 1) != 1)
        return 1;
    close(fd);
    const long before = status_kib("VmRSS:");
    if (!run_pipeline(c))
        return 1;
    printf("%.3f\n", (status_kib("VmHWM:") - before) / 1024.0);
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

const Case *find(const std::vector<Case> &cases, Mode mode, unsigned int dpi, bool chart)
{
    for (const Case &c : cases)
        if (c.mode == mode && c.dpi == dpi && c.chart == chart)
            return &c;
    return nullptr;
}

void report(const std::vector<Case> &cases, int runs)
{
    printf("A4 pages, %d runs each (medians); pipeline against djpeg of the same JPEG\n", runs);
    printf("%-6s %-9s %4s | %9s %9s %6s | %9s %9s %6s | %9s\n", "page", "mode", "dpi", "cpu ms",
           "djpeg", "ratio", "wall ms", "djpeg", "ratio", "peak +MB");
    for (const Case &c : cases) {
        const double cpu = median(c.cpu), dcpu = median(c.djpeg_cpu);
        const double wall = median(c.wall), dwall = median(c.djpeg_wall);
        printf("%-6s %-9s %4u | %9.1f %9.1f %5.2fx | %9.1f %9.1f %5.2fx | %9.1f\n",
               c.chart ? "chart" : "paper", name(c.mode), c.dpi, cpu, dcpu, cpu / dcpu, wall, dwall,
               wall / dwall, c.peak_mb);
    }
    printf("\nline-art against gray of the same page (processor time):\n");
    for (bool chart : {false, true})
        for (unsigned int dpi : {200u, 300u, 600u}) {
            const Case *l = find(cases, Mode::kLineArt, dpi, chart);
            const Case *g = find(cases, Mode::kGray, dpi, chart);
            printf("  %-6s %4u dpi: %5.2fx\n", chart ? "chart" : "paper", dpi,
                   median(l->cpu) / median(g->cpu));
        }
    printf("\nthe scaled 200 dpi against the unscaled 300 dpi page it is made of:\n");
    for (bool chart : {false, true})
        for (Mode mode : {Mode::kLineArt, Mode::kGray, Mode::kColour}) {
            const Case *s = find(cases, mode, 200, chart);
            const Case *u = find(cases, mode, 300, chart);
            printf("  %-6s %-9s processor time %5.2fx, peak memory %+.1f MB\n",
                   chart ? "chart" : "paper", name(mode), median(s->cpu) / median(u->cpu),
                   s->peak_mb - u->peak_mb);
        }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "--peak") == 0)
        return pipeline_peak(argv);
    const int runs = argc > 1 ? atoi(argv[1]) : 9;
    if (runs < 1) {
        fputs("usage: bench_pipeline [RUNS]\n", stderr);
        return 2;
    }
    InitThresholdTable();
    std::vector<Case> cases;
    for (bool chart : {false, true})
        for (Mode mode : {Mode::kLineArt, Mode::kGray, Mode::kColour})
            for (unsigned int dpi : {200u, 300u, 600u}) {
                Case c;
                c.mode = mode;
                c.dpi = dpi;
                c.device_dpi = dpi <= 300 ? 300 : 600;
                c.chart = chart;
                cases.push_back(std::move(c));
            }
    for (Case &c : cases) {
        c.jpeg = page_jpeg(c.mode, c.device_dpi, c.chart);
        c.file = scratch_path(c);
        if (c.jpeg.empty() || !fixture::write_file(c.file, c.jpeg)) {
            fprintf(stderr, "bench_pipeline: cannot write %s\n", c.file.c_str());
            return 1;
        }
    }
    int failed = 0;
    for (Case &c : cases) {
        c.peak_mb = pipeline_peak_mb(c);
        double cpu, wall;
        if (!run_djpeg(c, &cpu, &wall) || !run_pipeline(c))
            ++failed; // one of each unmeasured: the page cache, the allocator
    }
    for (int r = 0; r < runs && failed == 0; ++r)
        for (Case &c : cases) {
            const double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID), wall0 = now(CLOCK_MONOTONIC);
            if (!run_pipeline(c))
                ++failed;
            c.cpu.push_back(now(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
            c.wall.push_back(now(CLOCK_MONOTONIC) - wall0);
            double cpu, wall;
            if (!run_djpeg(c, &cpu, &wall))
                ++failed;
            c.djpeg_cpu.push_back(cpu);
            c.djpeg_wall.push_back(wall);
        }
    for (const Case &c : cases)
        unlink(c.file.c_str());
    if (failed != 0) {
        fputs("bench_pipeline: a page failed (is djpeg installed?)\n", stderr);
        return 1;
    }
    report(cases, runs);
    return 0;
}
