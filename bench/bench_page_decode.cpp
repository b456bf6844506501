/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Decoding an A4 page file into the handle, against the library's own djpeg
// decoding the same file to /dev/null (a process per run, timed on the wall
// clock like the decode).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "image/page_decode.h"
#include "jpeg_fixture.h"
#include "page_fixture.h"

// POSIX leaves the declaration of environ to the program. BM_Djpeg hands it to posix_spawnp so the
// child runs with this process's environment.
extern char **environ;

namespace
{

// The page files, made once per process and removed at exit.
class PageFiles
{
  public:
    ~PageFiles()
    {
        for (auto &f : files_)
            unlink(f.second.c_str());
    }
    const std::string &get(unsigned int dpi, unsigned int channels)
    {
        // The key puts the channel count in the last decimal digit: 300 dpi colour is 3003, 600
        // dpi gray is 6001.
        const unsigned int key = dpi * 10 + channels;
        auto it = files_.find(key);
        if (it != files_.end())
            return it->second;
        const char *tmp = getenv("TMPDIR");
        std::string path = std::string(tmp ? tmp : "/tmp") + "/tamrik_bench_" +
                           std::to_string(getpid()) + "_" + std::to_string(dpi) +
                           (channels == 3 ? "_colour.jpg" : "_gray.jpg");
        const bench_page::Size size = bench_page::a4(dpi);
        const auto page = bench_page::make_page(size, channels, dpi);
        fixture::write_file(path,
                            fixture::encode_jpeg(page, size.width, size.height, (int)channels, 85));
        // The reference returned points into the map. A std::map never moves its elements, so
        // references handed out earlier stay valid when more pages are added.
        return files_[key] = path;
    }

  private:
    std::map<unsigned int, std::string> files_;
};

PageFiles gFiles;

void BM_Decode(benchmark::State &state)
{
    // The page is made and encoded here, before the loop, so the timing covers only the decode.
    const std::string &path = gFiles.get((unsigned)state.range(0), (unsigned)state.range(1));
    velkor_scanner_t handle;
    memset(&handle, 0, sizeof handle);
    for (auto _ : state) {
        if (velkor_sane_decompress(&handle, path.c_str()) != SCAN_STATUS_GOOD) {
            state.SkipWithError("decode failed");
            break;
        }
        // Each decode leaves a heap block in the handle. It is released inside the timed loop, so
        // that one page at most is held, and the pointer is cleared so that no stale address goes
        // into the next pass.
        free(handle.src_img.img_data);
        handle.src_img.img_data = nullptr;
    }
    state.SetLabel(std::to_string(state.range(0)) + " dpi " +
                   (state.range(1) == 3 ? "colour" : "gray"));
}

void BM_Djpeg(benchmark::State &state)
{
    const std::string &path = gFiles.get((unsigned)state.range(0), (unsigned)state.range(1));
    for (auto _ : state) {
        pid_t pid;
        const char *argv[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
        // posix_spawnp returns the error number itself rather than setting errno, hence the
        // comparison with 0.
        if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0) {
            state.SkipWithError("cannot run djpeg");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A failed exec may show up only here, as exit status 127, because POSIX lets the spawn
        // call succeed before the program is loaded.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("djpeg failed");
            break;
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " dpi " +
                   (state.range(1) == 3 ? "colour" : "gray"));
}

void pages(benchmark::internal::Benchmark *b)
{
    for (int dpi : {300, 600})
        for (int channels : {1, 3})
            b->Args({dpi, channels});
    // Wall time is needed for the comparison: the CPU time of the djpeg child would not be counted
    // as this process's.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Decode)->Apply(pages);
BENCHMARK(BM_Djpeg)->Apply(pages);

} // namespace

BENCHMARK_MAIN();
