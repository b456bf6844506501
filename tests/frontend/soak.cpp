/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A long run in one process, as a front end makes it: the backend loaded
// with dlopen, one device opened by its name, a whole feeder batch (a page
// per sane_start until the feeder is empty), then flatbed scans in colour,
// gray and black and white, every byte of every page read. Memory must stay
// flat and no descriptor may be left open:
//
//   tamrik-soak LIBRARY DEVICE SHEETS FLATBED_SCANS
//
// LIBRARY is the built libsane-tamrik.so.1, DEVICE the name a front end
// passes (with or without the "tamrik:" prefix of the dll meta-backend),
// SHEETS the sheets the device has in its feeder and FLATBED_SCANS the
// number of flatbed scans. Exits 0 when every page came whole and as
// expected, the resident size and the bytes held from malloc after the last
// page are within the allowances below of those after the first, and the
// descriptors after sane_tamrik_exit are the ones there were before
// sane_tamrik_init; 1 otherwise, 2 on bad use. Run it where nothing but the simulated printer
// can be reached (tests/frontend/soak.sh), with the debug log off: the log's
// stream is kept open past sane_tamrik_exit on purpose.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <sane/sane.h>

namespace
{

// malloc is set up so that its figures follow what is live (see
// kMallocTunables), and the first page has made what stays for the life of
// the process: the decoder's and the scaler's tables, the worker threads'
// stacks, the handle's line buffer. The resident size may then grow by 5 %
// plus 256 KiB (two steps of the heap's top) and still count as flat; a
// leak of one feeder page (590 x 590 gray, 340 KiB) or of the
// device-resolution image behind it (3 MiB) goes far beyond that. The bytes
// held from malloc, blind to fragmentation and to the pages of code that
// the later kinds of page touch first, may grow by 16 KiB, so that a leak
// of 64 bytes per page fails over 300 pages.
constexpr double kRssGrowth = 0.05;
constexpr long kRssSlackKiB = 256;
constexpr size_t kHeapSlack = 16 * 1024;

// glibc keeps up to seven freed blocks of every small size per thread,
// which malloc counts as in use and which fragment the heap, and it raises
// its mmap threshold to the largest mapped block freed so far, so that
// after the first page the image blocks would come from the heap and stay
// resident there. Without the per-thread cache and with the threshold fixed
// (at its default), every large block is mapped and returned when freed
// and the figures show what is live; a block that is never freed stays in
// them.
constexpr char kMallocTunables[] = "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=131072";

// AddressSanitizer keeps freed blocks in quarantine and ThreadSanitizer its
// shadow and history, and both replace malloc: neither the resident size nor
// malloc's figures say anything about the backend's memory there. Those
// builds check the descriptors, and LeakSanitizer the leaks at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif

using InitFn = SANE_Status (*)(SANE_Int *, SANE_Auth_Callback);
using ExitFn = void (*)();
using OpenFn = SANE_Status (*)(SANE_String_Const, SANE_Handle *);
using CloseFn = void (*)(SANE_Handle);
using DescriptorFn = const SANE_Option_Descriptor *(*)(SANE_Handle, SANE_Int);
using ControlFn = SANE_Status (*)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *);
using StartFn = SANE_Status (*)(SANE_Handle);
using ParametersFn = SANE_Status (*)(SANE_Handle, SANE_Parameters *);
using ReadFn = SANE_Status (*)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *);
using CancelFn = void (*)(SANE_Handle);

struct Backend {
    InitFn init;
    ExitFn exit;
    OpenFn open;
    CloseFn close;
    DescriptorFn descriptor;
    ControlFn control;
    StartFn start;
    ParametersFn parameters;
    ReadFn read;
    CancelFn cancel;
};

template <class Fn> bool find(void *lib, const char *name, Fn *fn)
{
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (*fn == nullptr)
        fprintf(stderr, "soak: no %s in the library\n", name);
    return *fn != nullptr;
}

bool load(void *lib, Backend *b)
{
    return find(lib, "sane_tamrik_init", &b->init) && find(lib, "sane_tamrik_exit", &b->exit) &&
           find(lib, "sane_tamrik_open", &b->open) && find(lib, "sane_tamrik_close", &b->close) &&
           find(lib, "sane_tamrik_get_option_descriptor", &b->descriptor) &&
           find(lib, "sane_tamrik_control_option", &b->control) &&
           find(lib, "sane_tamrik_start", &b->start) &&
           find(lib, "sane_tamrik_get_parameters", &b->parameters) &&
           find(lib, "sane_tamrik_read", &b->read) && find(lib, "sane_tamrik_cancel", &b->cancel);
}

// VmRSS of this process, in KiB; -1 when it cannot be read.
long resident_kib()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    }
    fclose(f);
    return kib;
}

// The bytes the process holds from malloc (in chunks and in mapped blocks).
size_t heap_in_use()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// The open descriptors with what each refers to, without the one that
// reads the folder.
std::map<int, std::string> open_descriptors()
{
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == own)
            continue;
        char path[64], target[PATH_MAX] = {};
        snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
        const ssize_t n = readlink(path, target, sizeof target - 1);
        fds[static_cast<int>(fd)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(dir);
    return fds;
}

double seconds_since(const timespec &t0)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec - t0.tv_sec) + double(t.tv_nsec - t0.tv_nsec) / 1e9;
}

// FNV-1a over a page: the simulator scans the same chart every time, so
// every page of one kind must come out the same.
uint64_t fnv1a(const std::vector<SANE_Byte> &bytes)
{
    uint64_t h = 1469598103934665603ull;
    for (SANE_Byte b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// A kind of page: what the options are set to and what must come out.
struct Kind {
    const char *name;
    const char *source;
    const char *mode;
    int dpi;
    double width_mm, height_mm;
};

// The pixels of MM at DPI, truncated (as the backend counts them).
int pixels(double mm, int dpi)
{
    return static_cast<int>(mm * dpi / 25.4);
}

class Soak
{
  public:
    Soak(const Backend &b, SANE_Handle h) : b_(b), h_(h) {}

    bool ok() const
    {
        return failures_ == 0;
    }
    long pages() const
    {
        return pages_;
    }
    uint64_t bytes() const
    {
        return bytes_;
    }
    long rss_first() const
    {
        return rss_first_;
    }
    size_t heap_first() const
    {
        return heap_first_;
    }

    // Sets the options a front end sets, found by their names.
    bool set(const Kind &k)
    {
        return set_string("source", k.source) && set_string("mode", k.mode) &&
               set_word("resolution", k.dpi) && set_word("tl-x", 0) && set_word("tl-y", 0) &&
               set_word("br-x", SANE_FIX(k.width_mm)) && set_word("br-y", SANE_FIX(k.height_mm));
    }

    // One page: SANE_STATUS_GOOD when it came whole, NO_DOCS when the start
    // said so, anything else is a failure already reported.
    SANE_Status page(const Kind &k)
    {
        SANE_Parameters before{};
        if (b_.parameters(h_, &before) != SANE_STATUS_GOOD)
            return fail(k, "sane_get_parameters before the start");
        const SANE_Status started = b_.start(h_);
        if (started == SANE_STATUS_NO_DOCS)
            return started;
        if (started != SANE_STATUS_GOOD) {
            fprintf(stderr, "soak: %s page %ld: sane_start: %d\n", k.name, pages_ + 1, started);
            return fail(k, "sane_start");
        }
        SANE_Parameters p{};
        if (b_.parameters(h_, &p) != SANE_STATUS_GOOD)
            return fail(k, "sane_get_parameters");
        if (!expected(k, p) || memcmp(&p, &before, sizeof p) != 0)
            return fail(k, "parameters");

        page_.clear();
        SANE_Status status;
        for (;;) {
            SANE_Int length = -1;
            status = b_.read(h_, buffer_, kReadSize, &length);
            if (status != SANE_STATUS_GOOD)
                break;
            if (length < 0 || length > kReadSize)
                return fail(k, "read length");
            page_.insert(page_.end(), buffer_, buffer_ + length);
        }
        if (status != SANE_STATUS_EOF) {
            fprintf(stderr, "soak: %s page %ld: sane_read: %d\n", k.name, pages_ + 1, status);
            return fail(k, "sane_read");
        }
        const size_t want = size_t(p.bytes_per_line) * size_t(p.lines);
        if (page_.size() != want) {
            fprintf(stderr, "soak: %s page %ld: %zu bytes, not %zu\n", k.name, pages_ + 1,
                    page_.size(), want);
            return fail(k, "bytes");
        }
        // Black and white too: its random thresholds are drawn the same for
        // every page.
        const uint64_t hash = fnv1a(page_);
        auto seen = hashes_.emplace(k.name, hash);
        if (!seen.second && seen.first->second != hash)
            return fail(k, "a page unlike the first of its kind");

        ++pages_;
        bytes_ += page_.size();
        if (pages_ == 1) {
            rss_first_ = resident_kib();
            heap_first_ = heap_in_use();
        }
        return SANE_STATUS_GOOD;
    }

    void cancel()
    {
        b_.cancel(h_);
    }

  private:
    static constexpr SANE_Int kReadSize = 32768;

    SANE_Status fail(const Kind &k, const char *what)
    {
        fprintf(stderr, "FAIL: %s page %ld: %s\n", k.name, pages_ + 1, what);
        ++failures_;
        return SANE_STATUS_IO_ERROR;
    }

    bool expected(const Kind &k, const SANE_Parameters &p) const
    {
        const int width = pixels(k.width_mm, k.dpi), lines = pixels(k.height_mm, k.dpi);
        bool good = p.last_frame == SANE_TRUE && p.lines == lines && p.pixels_per_line > 0;
        if (strcmp(k.mode, "Color") == 0)
            good = good && p.format == SANE_FRAME_RGB && p.depth == 8 &&
                   p.pixels_per_line == width && p.bytes_per_line == 3 * width;
        else if (strcmp(k.mode, "Gray") == 0)
            good = good && p.format == SANE_FRAME_GRAY && p.depth == 8 &&
                   p.pixels_per_line == width && p.bytes_per_line == width;
        else
            good = good && p.format == SANE_FRAME_GRAY && p.depth == 1 &&
                   p.pixels_per_line >= width - 8 && p.pixels_per_line <= width + 8 &&
                   p.bytes_per_line == (p.pixels_per_line + 7) / 8;
        if (!good)
            fprintf(stderr,
                    "soak: %s: format %d depth %d, %d pixels (%d bytes) x %d lines; expected "
                    "%d x %d\n",
                    k.name, p.format, p.depth, p.pixels_per_line, p.bytes_per_line, p.lines, width,
                    lines);
        return good;
    }

    SANE_Int option(const char *name)
    {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor *d = b_.descriptor(h_, i);
            if (d == nullptr)
                return -1;
            if (d->name != nullptr && strcmp(d->name, name) == 0)
                return i;
        }
    }

    bool control(const char *name, void *value)
    {
        const SANE_Int i = option(name);
        SANE_Int info = 0;
        if (i < 0 || b_.control(h_, i, SANE_ACTION_SET_VALUE, value, &info) != SANE_STATUS_GOOD) {
            fprintf(stderr, "FAIL: setting %s\n", name);
            ++failures_;
            return false;
        }
        return true;
    }

    bool set_string(const char *name, const char *value)
    {
        std::vector<char> v(value, value + strlen(value) + 1);
        return control(name, v.data());
    }

    bool set_word(const char *name, SANE_Word value)
    {
        return control(name, &value);
    }

    const Backend &b_;
    SANE_Handle h_;
    SANE_Byte buffer_[kReadSize];
    std::vector<SANE_Byte> page_;
    std::map<std::string, uint64_t> hashes_;
    long pages_ = 0;
    uint64_t bytes_ = 0;
    long rss_first_ = -1;
    size_t heap_first_ = 0;
    int failures_ = 0;
};

// The feeder takes sheets of 127 mm and more; the flatbed kinds are smaller
// than a sheet, so that no later page needs more memory than the first.
const Kind kSheet = {"feeder gray 100 dpi", "Automatic Document Feeder", "Gray", 100, 150, 150};
const Kind kFlatbed[] = {
    {"flatbed colour 100 dpi", "Flatbed", "Color", 100, 60, 50},
    {"flatbed gray 200 dpi", "Flatbed", "Gray", 200, 60, 50},
    {"flatbed black and white 300 dpi", "Flatbed", "Black & White", 300, 40, 30},
    {"flatbed colour 200 dpi", "Flatbed", "Color", 200, 40, 30},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s LIBRARY DEVICE SHEETS FLATBED_SCANS\n", argv[0]);
        return 2;
    }
    const char *device = argv[2];
    if (strncmp(device, "tamrik:", 7) == 0)
        device += 7;
    const long sheets = atol(argv[3]), flatbed_scans = atol(argv[4]);

    // The tunables are read when the process starts.
    if (getenv("TAMRIK_SOAK_TUNED") == nullptr) {
        const char *had = getenv("GLIBC_TUNABLES");
        const std::string tunables = had != nullptr && *had != '\0'
                                         ? std::string(had) + ":" + kMallocTunables
                                         : std::string(kMallocTunables);
        if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0 ||
            setenv("TAMRIK_SOAK_TUNED", "1", 1) != 0)
            return 2;
        execv("/proc/self/exe", argv);
        perror("soak: execv");
        return 2;
    }

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "soak: %s\n", dlerror());
        return 2;
    }
    Backend b{};
    if (!load(lib, &b))
        return 2;

    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::map<int, std::string> fds_before = open_descriptors();
    SANE_Int version = 0;
    if (b.init(&version, nullptr) != SANE_STATUS_GOOD) {
        fprintf(stderr, "FAIL: sane_init\n");
        return 1;
    }
    SANE_Handle handle = nullptr;
    if (b.open(device, &handle) != SANE_STATUS_GOOD || handle == nullptr) {
        fprintf(stderr, "FAIL: sane_open %s\n", device);
        b.exit();
        return 1;
    }

    Soak soak(b, handle);
    bool good = true;
    long fed = 0, scanned = 0;
    // The batch: sheets until the start says the feeder is empty, then the
    // cancel that ends a batch.
    if (soak.set(kSheet)) {
        for (;;) {
            const SANE_Status s = soak.page(kSheet);
            if (s == SANE_STATUS_NO_DOCS)
                break;
            if (s != SANE_STATUS_GOOD || fed > sheets)
                break;
            ++fed;
        }
        soak.cancel();
    }
    if (fed != sheets) {
        fprintf(stderr, "FAIL: %ld sheets fed, not %ld\n", fed, sheets);
        good = false;
    }
    const long rss_after_batch = resident_kib();
    // The flatbed, a scan at a time as a front end makes single scans:
    // start, read to the end, cancel.
    for (long i = 0; i < flatbed_scans && soak.ok(); ++i) {
        const Kind &k = kFlatbed[i % (sizeof kFlatbed / sizeof kFlatbed[0])];
        if (!soak.set(k) || soak.page(k) != SANE_STATUS_GOOD)
            break;
        soak.cancel();
        ++scanned;
    }
    if (scanned != flatbed_scans) {
        fprintf(stderr, "FAIL: %ld flatbed scans, not %ld\n", scanned, flatbed_scans);
        good = false;
    }
    const long rss_end = resident_kib();
    const size_t heap_end = heap_in_use();
    b.close(handle);
    b.exit();
    const std::map<int, std::string> fds_after = open_descriptors();
    const double seconds = seconds_since(t0);

    const long rss_first = soak.rss_first();
    const double ratio = rss_first > 0 ? double(rss_end) / double(rss_first) : 0;
    printf("pages: %ld (%ld feeder sheets, %ld flatbed scans), %llu bytes read\n", soak.pages(),
           fed, scanned, static_cast<unsigned long long>(soak.bytes()));
    printf("resident: %ld KiB after the first page, %ld KiB after the batch, %ld KiB at the end "
           "(ratio %.4f)\n",
           rss_first, rss_after_batch, rss_end, ratio);
    if (kRssMeaningful)
        printf("heap in use: %zu bytes after the first page, %zu at the end\n", soak.heap_first(),
               heap_end);
    printf("descriptors: %zu before sane_init, %zu after sane_exit\n", fds_before.size(),
           fds_after.size());
    printf("seconds: %.1f\n", seconds);

    good = good && soak.ok();
    for (const auto &fd : fds_after) {
        if (fds_before.count(fd.first) == 0) {
            fprintf(stderr, "FAIL: descriptor %d left open: %s\n", fd.first, fd.second.c_str());
            good = false;
        }
    }
    // A descriptor closed twice may be one the host has opened since.
    for (const auto &fd : fds_before) {
        auto after = fds_after.find(fd.first);
        if (after == fds_after.end() || after->second != fd.second) {
            fprintf(stderr, "FAIL: the host's descriptor %d (%s) closed or replaced\n", fd.first,
                    fd.second.c_str());
            good = false;
        }
    }
    if (rss_first <= 0 || rss_end <= 0) {
        fprintf(stderr, "FAIL: no resident size\n");
        good = false;
    } else if (!kRssMeaningful) {
        printf("resident size and heap not checked: a sanitizer's runtime holds the memory\n");
    } else if (double(rss_end) > double(rss_first) * (1 + kRssGrowth) + double(kRssSlackKiB)) {
        fprintf(stderr, "FAIL: resident size grew from %ld KiB to %ld KiB\n", rss_first, rss_end);
        good = false;
    }
    if (kRssMeaningful && heap_end > soak.heap_first() + kHeapSlack) {
        fprintf(stderr, "FAIL: heap in use grew from %zu to %zu bytes\n", soak.heap_first(),
                heap_end);
        good = false;
    }
    dlclose(lib);
    return good ? 0 : 1;
}
