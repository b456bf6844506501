/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Bytes per second of Drv_scan2File receiving a 16 MiB page from the device
// simulator over loopback in 32 KiB blocks, against a plain client in the
// same run: the same exchange with the same simulator, each block read with
// recv and written with write to a file in the same folder. Both include the
// lock, the scan information and the unlock of one page.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/job.h"
#include "tests/transport/net/loopback.h"
#include "protocol/scanner.h"
#include "tools/sim/device_model.h"
#include "tools/sim/tcp_server.h"
#include "velkor_wire.h"

namespace
{

// A page is 16777216 bytes, which makes 512 blocks of 32768.
constexpr size_t kPage = 16u << 20;
constexpr size_t kBlock = 32u << 10;

// The simulator on a loopback port and a scratch folder for the page files.
struct Bench {
    Bench() : model(config()), server(model)
    {
        std::string error;
        // Port 0 lets the system choose a free port; record() and the plain client get the number
        // from server.port().
        ok = server.start("127.0.0.1", 0, &error);
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-scan.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // zero-terminated copy of the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // No folder is made when the server did not start. Either failure leaves ok false, and
        // both benchmarks then skip with an error.
        ok = ok && mkdtemp(buf.data()) != nullptr;
        dir = buf.data();
        page.resize(kPage);
        // The values repeat every 256 bytes but shift by one every 4096: byte 0 is 0 and byte 4096
        // is 1. Neighbouring blocks therefore differ.
        for (size_t i = 0; i < kPage; ++i)
            page[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    ~Bench()
    {
        // The files go first because rmdir removes only an empty folder.
        unlink((dir + "/driver.jpg").c_str());
        unlink((dir + "/plain.jpg").c_str());
        rmdir(dir.c_str());
    }
    static tamrik_sim::DeviceConfig config()
    {
        tamrik_sim::DeviceConfig c;
        c.block_size = kBlock;
        return c;
    }
    VELKOR_Scanner record() const
    {
        VELKOR_Scanner r;
        // Zeroing clears the fields not set below, so the record carries no stray ids or strings.
        memset(&r, 0, sizeof r);
        strcpy(r.ipaddress, "127.0.0.1");
        r.port = server.port();
        r.type_io = IOTYPE_NET;
        return r;
    }

    // The server is constructed from the model, and members are built in the order declared here,
    // so model has to stay above server. Destruction runs in reverse and ends the server first.
    tamrik_sim::DeviceModel model;
    tamrik_sim::TcpServer server;
    std::string dir;
    tamrik_sim::Bytes page;
    bool ok = false;
};

Bench &bench()
{
    static Bench b;
    return b;
}

// Both clients send these same parameters, which keeps the two exchanges alike.
const VELKOR_ScanParam kParams = {0, 0, 0, 0, 2, 0, 300, 300, 8, 2550, 3507};

void BM_Drv_scan2File(benchmark::State &state)
{
    Bench &b = bench();
    const std::string file = b.dir + "/driver.jpg";
    for (auto _ : state) {
        state.PauseTiming();
        // The simulator is handed a page before every pass, with the clock stopped so that this
        // does not count.
        b.model.set_next_page(b.page);
        state.ResumeTiming();
        bool canceled = false;
        if (!b.ok || Drv_open(b.record()) != SCAN_STATUS_GOOD ||
            Drv_start(kParams) != SCAN_STATUS_GOOD) {
            state.SkipWithError("no job");
            break;
        }
        const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
        // The job is closed before its result is looked at, so a failed page also closes the
        // channel.
        Drv_close();
        if (r.scan_status != SCAN_STATUS_GOOD) {
            state.SkipWithError("page failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

// recv may deliver fewer bytes than asked for, so the loop goes on until size is used up. A closed
// connection (0) and an error (negative) both give false; a size of 0 gives true at once.
bool recv_all(int fd, uint8_t *buf, size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd, buf, size, 0);
        if (n <= 0)
            return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// write may also accept only a part, and the rest is offered again from where it stopped.
bool write_all(int fd, const uint8_t *buf, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, buf, size);
        if (n <= 0)
            return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The same page as a plain client takes it: lock, scan information, then
// header and block after header until the page end, then unlock.
bool plain_page(int port, const std::string &file, std::vector<uint8_t> &buffer)
{
    Fd sock(socket(AF_INET, SOCK_STREAM, 0));
    int rcvbuf = 65536; // as the backend's channel
    // The size is set before connect because TCP agrees on its window scaling during the
    // handshake.
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in to = loopback_address(port);
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return false;
    uint8_t answer[8];
    const uint8_t lock[8] = {VELKOR_CMD_HEAD, VELKOR_CMD_LOCK};
    // The six bytes of lock not named are zero. The answer's contents are not examined, but its 8
    // bytes must be taken off the stream, or they would be read as the first block header.
    if (!send_all(sock.get(), lock, sizeof lock) || !recv_all(sock.get(), answer, 8))
        return false;
    ScanInfoCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmdHEAD = VELKOR_CMD_HEAD;
    cmd.cmdID = VELKOR_CMD_SCANINFO;
    // The driver's own conversion is used, so the simulator gets the scan information in the
    // driver's form.
    cmd.scanInfo = ParameterConvert(kParams);
    if (!send_all(sock.get(), reinterpret_cast<const uint8_t *>(&cmd), sizeof cmd) ||
        !recv_all(sock.get(), answer, 8))
        return false;

    Fd out(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return false;
    for (;;) {
        uint8_t header[8];
        if (!recv_all(sock.get(), header, sizeof header))
            return false;
        // A status response in place of a block header marks the end of the page.
        if (header[0] == VELKOR_RSP_STATUS)
            break;
        // The block length is little-endian in bytes 4 to 7: 00 80 00 00 is 0x80 << 8, or 32768.
        // The top byte is widened before its shift because a value of 128 or more would overflow
        // an int.
        size_t size = header[4] | header[5] << 8 | header[6] << 16 | size_t(header[7]) << 24;
        while (size > 0) {
            // A block larger than the buffer is taken in pieces; one of 32768 bytes fits the
            // 65536-byte buffer whole. The payload must be used up exactly, since the next header
            // follows directly.
            const size_t piece = size < buffer.size() ? size : buffer.size();
            if (!recv_all(sock.get(), buffer.data(), piece) ||
                !write_all(out.get(), buffer.data(), piece))
                return false;
            size -= piece;
        }
    }
    const uint8_t unlock[8] = {VELKOR_CMD_HEAD, VELKOR_CMD_UNLOCK};
    return send_all(sock.get(), unlock, sizeof unlock) && recv_all(sock.get(), answer, 8);
}

void BM_PlainRecvWrite(benchmark::State &state)
{
    Bench &b = bench();
    const std::string file = b.dir + "/plain.jpg";
    // One buffer serves all passes, so its allocation is not timed.
    std::vector<uint8_t> buffer(65536);
    for (auto _ : state) {
        state.PauseTiming();
        b.model.set_next_page(b.page);
        state.ResumeTiming();
        if (!b.ok || !plain_page(b.server.port(), file, buffer)) {
            state.SkipWithError("plain page failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

BENCHMARK(BM_Drv_scan2File)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainRecvWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
