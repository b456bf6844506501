/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The debug log: its sinks and line format, the device label of a thread,
// the trigger file it trusts, and one file written by several processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/netns.h"

namespace
{

// The prefix of a line this process writes from test.cpp at `line`.
std::string prefix(const char *tag, const char *file, int line)
{
    char text[256];
    snprintf(text, sizeof text, "%s: File[ %s ], at Line[ %-5d ], Pid[ %ld ]", tag, file, line,
             static_cast<long>(getpid()));
    return text;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// Runs `work` in a child process; its result is the child's exit status.
pid_t run_child(const std::function<int()> &work)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(work());
    return pid;
}

// The child's exit status, or -1 when it has not ended within 20 s (it is
// then killed).
int wait_child(pid_t pid)
{
    for (int i = 0; i < 2000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class DebugLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_err_file = g_warn_file = g_info_file = nullptr;
        g_print2std = 0;
    }
    void TearDown() override
    {
        tamrik::StopDebugLog();
        for (FILE *f : owned_)
            fclose(f);
        g_err_file = g_warn_file = g_info_file = nullptr;
        g_print2std = 0;
    }
    FILE *sink()
    {
        owned_.push_back(tmpfile());
        return owned_.back();
    }
    std::vector<FILE *> owned_;
};

TEST_F(DebugLog, WritesNothingAnywhereWithoutSinks)
{
    FdCapture out(stdout), err(stderr);
    __DBG_INFO("a.cpp", 1, "info\n");
    __DBG_WARN("a.cpp", 2, "warn\n");
    __DBG_ERR("a.cpp", 3, "err\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(g_info_file, nullptr);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_err_file, nullptr);
}

TEST_F(DebugLog, EachLevelWritesItsPrefixAndMessage)
{
    FILE *e = sink(), *w = sink(), *i = sink();
    px_dbg_start(e, w, i);
    const std::string long_message(5000, 'x'); // past what a line holds in place
    __DBG_INFO("sane_api/entry.cpp", 42, "hello %d\n", 7);
    __DBG_INFO("a.cpp", 1, "%s\n", long_message.c_str());
    __DBG_WARN("protocol/scanner.cpp", 12345, "%s", "no newline");
    __DBG_ERR("x.cpp", 123456, "long line number\n");
    EXPECT_EQ(stream_text(i), prefix("INFO", "sane_api/entry.cpp", 42) + " : hello 7\n" +
                                  prefix("INFO", "a.cpp", 1) + " : " + long_message + "\n");
    EXPECT_EQ(stream_text(w), prefix("WARN", "protocol/scanner.cpp", 12345) + " : no newline");
    EXPECT_EQ(stream_text(e), prefix("ERR ", "x.cpp", 123456) + " : long line number\n");
}

TEST_F(DebugLog, MacroNamesTheCallerRelativeToTheSourceRoot)
{
    FILE *i = sink();
    px_dbg_start(nullptr, nullptr, i);
    const int line = __LINE__ + 1;
    DBG_INFO("here\n");
    EXPECT_EQ(stream_text(i),
              prefix("INFO", "tests/common/test_debugtool.cpp", line) + " : here\n");
}

TEST_F(DebugLog, Print2StdAttachesTheStandardStreamFromTheNextCallOn)
{
    g_print2std = 1;
    {
        FdCapture out(stdout);
        __DBG_INFO("a.cpp", 1, "first\n");
        __DBG_INFO("a.cpp", 2, "second\n");
        EXPECT_EQ(out.text(), prefix("INFO", "a.cpp", 2) + " : second\n");
    }
    EXPECT_EQ(g_info_file, stdout);
    {
        FdCapture err(stderr);
        __DBG_WARN("a.cpp", 3, "first\n");
        __DBG_WARN("a.cpp", 4, "second\n");
        __DBG_ERR("a.cpp", 5, "first\n");
        __DBG_ERR("a.cpp", 6, "second\n");
        EXPECT_EQ(err.text(), prefix("WARN", "a.cpp", 4) + " : second\n" +
                                  prefix("ERR ", "a.cpp", 6) + " : second\n");
    }
}

TEST_F(DebugLog, StartSetsOnlyWhatItIsGiven)
{
    FILE *e = sink(), *w = sink(), *i = sink(), *other = sink();
    px_dbg_start(e, w, i);

    px_dbg_start(nullptr, other, other); // null err: ERR and WARN untouched
    EXPECT_EQ(g_err_file, e);
    EXPECT_EQ(g_warn_file, w);
    EXPECT_EQ(g_info_file, other);

    px_dbg_start(other, nullptr, nullptr); // err given: WARN follows, even to null
    EXPECT_EQ(g_err_file, other);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_info_file, other);
}

// A job's thread names its device on every line; other threads, and the
// same thread once the context has ended, do not.
TEST_F(DebugLog, ALogContextLabelsTheLinesOfItsThreadOnly)
{
    FILE *i = sink();
    px_dbg_start(nullptr, nullptr, i);
    std::atomic<int> step{0};
    std::thread other([&] {
        while (step.load() != 1)
            std::this_thread::yield();
        __DBG_INFO("b.cpp", 2, "other thread\n");
        step = 2;
    });
    {
        tamrik::LogContext job("10.77.60.1");
        __DBG_INFO("a.cpp", 1, "job\n");
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        {
            tamrik::LogContext inner("usb://F2D6:3004:TM\nforged");
            __DBG_INFO("a.cpp", 3, "inner\n");
        }
        __DBG_INFO("a.cpp", 4, "job again\n");
    }
    other.join();
    __DBG_INFO("a.cpp", 5, "after\n");
    EXPECT_EQ(stream_text(i),
              prefix("INFO", "a.cpp", 1) + ", Device[ 10.77.60.1 ] : job\n" +
                  prefix("INFO", "b.cpp", 2) + " : other thread\n" + prefix("INFO", "a.cpp", 3) +
                  ", Device[ usb://F2D6:3004:TM?forged ] : inner\n" + prefix("INFO", "a.cpp", 4) +
                  ", Device[ 10.77.60.1 ] : job again\n" + prefix("INFO", "a.cpp", 5) +
                  " : after\n");
}

// The trigger file, at a path of the case's own.
class Trigger : public DebugLog
{
  protected:
    void SetUp() override
    {
        DebugLog::SetUp();
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string path(const char *name = "velkor_sane") const
    {
        return dir_.path() + "/" + name;
    }
    netns::TempDir dir_;
};

TEST_F(Trigger, IsTrustedOnlyWhenOnlyItsOwnerMayWriteIt)
{
    const std::string kept = "left over\n";
    const struct {
        const char *what;
        std::function<void(const std::string &)> make;
        bool on;
    } cases[] = {
        {"mode 0600", [&](const std::string &p) { write_file(p, kept, 0600); }, true},
        {"mode 0644", [&](const std::string &p) { write_file(p, kept, 0644); }, true},
        {"group may write", [&](const std::string &p) { write_file(p, kept, 0620); }, false},
        {"anyone may write", [&](const std::string &p) { write_file(p, kept, 0666); }, false},
        {"a second link",
         [&](const std::string &p) {
             write_file(p + ".other", kept, 0600);
             link((p + ".other").c_str(), p.c_str());
         },
         false},
        {"a symbolic link",
         [&](const std::string &p) {
             write_file(p + ".target", kept, 0600);
             symlink((p + ".target").c_str(), p.c_str());
         },
         false},
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, false},
        {"a FIFO without a reader", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, false},
        {"nothing", [](const std::string &) {}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path() + std::to_string(n++);
        c.make(p);
        struct stat before = {};
        const bool there = lstat(p.c_str(), &before) == 0;
        tamrik::StartDebugLog(p.c_str());
        EXPECT_EQ(g_info_file != nullptr, c.on);
        EXPECT_EQ(debug_file != nullptr, c.on);
        __DBG_INFO("a.cpp", 1, "trace\n");
        tamrik::StopDebugLog();
        struct stat after = {};
        EXPECT_EQ(lstat(p.c_str(), &after) == 0, there) << "created or removed";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.on) {
            EXPECT_EQ(read_file(p), prefix("INFO", "a.cpp", 1) + " : trace\n") << "emptied first";
        }
        for (const std::string &file : {p, p + ".other", p + ".target"}) {
            struct stat st = {};
            if (!c.on && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_file(file), kept) << file << " emptied or written";
            }
        }
    }
}

// A FIFO with a reader opens without waiting; nothing may reach the reader.
TEST_F(Trigger, AFifoWithAReaderGetsNothing)
{
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    const int reader = open(path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    tamrik::StartDebugLog(path().c_str());
    __DBG_INFO("a.cpp", 1, "trace\n");
    EXPECT_EQ(g_info_file, nullptr);
    char buf[64];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

// Anyone may put a file at the trigger's path in /tmp; a root process must
// not write its trace into another user's file.
TEST_F(Trigger, AnotherUsersFileIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    for (const mode_t mode : {0600, 0644, 0666}) {
        SCOPED_TRACE(mode);
        write_file(path(), "not yours\n", mode);
        ASSERT_EQ(chown(path().c_str(), 65534, 65534), 0);
        tamrik::StartDebugLog(path().c_str());
        EXPECT_EQ(g_info_file, nullptr);
        __DBG_INFO("a.cpp", 1, "trace\n");
        EXPECT_EQ(read_file(path()), "not yours\n");
        unlink(path().c_str());
    }
}

// Each initialisation opens the log again: the last one is closed, and the
// end closes the log without touching a host's sinks.
TEST_F(Trigger, OpeningAgainClosesTheLastOneAndStopKeepsAHostsSinks)
{
    write_file(path(), "", 0600);
    FILE *host = sink();
    const int before = open_descriptors();
    for (int i = 0; i < 50; ++i)
        tamrik::StartDebugLog(path().c_str());
    EXPECT_EQ(open_descriptors(), before + 1);
    FILE *opened = debug_file;
    EXPECT_EQ(g_err_file, opened);
    EXPECT_EQ(g_warn_file, opened);

    px_dbg_start(nullptr, nullptr, host);
    tamrik::StopDebugLog();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(debug_file, nullptr);
    EXPECT_EQ(g_err_file, nullptr);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_info_file, host);
    __DBG_INFO("a.cpp", 1, "to the host\n");
    __DBG_ERR("a.cpp", 2, "to nobody\n");
    EXPECT_EQ(stream_text(host), prefix("INFO", "a.cpp", 1) + " : to the host\n");

    tamrik::StartDebugLog(path().c_str());
    EXPECT_EQ(g_info_file, debug_file) << "a trusted trigger takes every sink, as before";
}

// saned starts a process per connection, each initialising the backend
// while the others write: the first empties the file, the later ones leave
// what is there, and every line lands whole, once, with its writer's pid.
TEST_F(Trigger, SeveralProcessesAppendWholeLinesAndOnlyALoneOneEmptiesIt)
{
    constexpr int kWriters = 6, kLines = 300;
    write_file(path(), "left over\n", 0600);
    // Lengths from short to past what a line holds in place.
    const auto length = [](int line) { return line % 50 == 0 ? 20000 : 10 + line * 37 % 1500; };
    int opened[2], go[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    const auto writer = [&](int k) {
        close(go[1]);
        tamrik::StartDebugLog(path().c_str());
        __DBG_INFO("w.cpp", k, "writer %d is in\n", k);
        char b = 'o';
        if (write(opened[1], &b, 1) != 1 || read(go[0], &b, 1) != 0)
            return 1;
        for (int i = 0; i < kLines; ++i)
            __DBG_INFO("w.cpp", k, "writer %d line %d %s\n", k, i,
                       std::string(static_cast<size_t>(length(i)), 'a' + k).c_str());
        return 0;
    };
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) {
        pids.push_back(run_child([&] { return writer(k); }));
        char b;
        ASSERT_EQ(read(opened[0], &b, 1), 1) << "writer " << k << " did not open the log";
    }
    close(go[1]); // all at once
    for (const pid_t pid : pids)
        EXPECT_EQ(wait_child(pid), 0);
    close(go[0]);
    close(opened[0]);
    close(opened[1]);

    const std::string log = read_file(path());
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a run of NUL bytes";
    EXPECT_EQ(log.find("left over"), std::string::npos) << "not emptied by the first writer";
    // The payload is parsed by hand: a regular expression recurses over it.
    const std::regex head(R"(INFO: File\[ w\.cpp \], at Line\[ (\d) *\], Pid\[ (\d+) \])");
    std::vector<int> next(kWriters, 0), in(kWriters, 0);
    std::istringstream lines(log);
    std::string line;
    int bad = 0;
    while (std::getline(lines, line)) {
        const size_t mark = line.find(" : ");
        const std::string message = mark == std::string::npos ? "" : line.substr(mark + 3);
        std::smatch m;
        int k = -1, i = -1, at = 0;
        const int got = sscanf(message.c_str(), "writer %d line %d %n", &k, &i, &at);
        const bool whole =
            mark != std::string::npos &&
            std::regex_match(line.cbegin(), line.cbegin() + long(mark), m, head) &&
            (got == 2 || (got == 1 && message == "writer " + std::to_string(k) + " is in")) &&
            k >= 0 && k < kWriters && std::stoi(m[1]) == k &&
            std::stol(m[2]) == pids[static_cast<size_t>(k)];
        if (!whole) {
            if (bad++ < 3)
                ADD_FAILURE() << "a line cut, mixed or misnamed: " << line.substr(0, 200);
            continue;
        }
        if (got == 1) {
            EXPECT_EQ(next[k], 0) << "writer " << k << " came in after its own lines";
            ++in[k];
            continue;
        }
        EXPECT_EQ(i, next[k]) << "writer " << k << ": a line lost or repeated";
        EXPECT_EQ(message.substr(size_t(at)),
                  std::string(static_cast<size_t>(length(next[k])), char('a' + k)));
        ++next[k];
    }
    EXPECT_EQ(bad, 0);
    for (int k = 0; k < kWriters; ++k) {
        EXPECT_EQ(in[k], 1) << "writer " << k << ": its first line lost";
        EXPECT_EQ(next[k], kLines) << "writer " << k;
    }

    // Nobody holds it now: the next one to open it empties it.
    tamrik::StartDebugLog(path().c_str());
    EXPECT_EQ(read_file(path()), "");
}

// A front end's signal handler may reach the log (a cancel from Ctrl-C)
// while its thread is in the middle of a line: the handler's line is written
// too, and neither waits for the other.
std::atomic<int> gHandled{0};
void log_from_handler(int)
{
    __DBG_INFO("h.cpp", 1, "from the handler\n");
    ++gHandled;
}

TEST_F(Trigger, ALineFromASignalHandlerDoesNotWaitForItsOwnThread)
{
    write_file(path(), "", 0600);
    const pid_t pid = run_child([this] {
        tamrik::StartDebugLog(path().c_str());
        signal(SIGUSR1, log_from_handler);
        const pthread_t self = pthread_self();
        std::atomic<bool> done{false};
        std::thread signaller([&] {
            while (!done.load() && gHandled.load() < 200) {
                pthread_kill(self, SIGUSR1);
                usleep(100);
            }
        });
        while (gHandled.load() < 200)
            __DBG_INFO("a.cpp", 1, "busy\n");
        done = true;
        signaller.join();
        return 0;
    });
    ASSERT_EQ(wait_child(pid), 0) << "the thread hung on its own lock";
    const std::string log = read_file(path());
    size_t handled = 0;
    for (size_t at = 0; (at = log.find(" : from the handler\n", at)) != std::string::npos; ++at)
        ++handled;
    EXPECT_GE(handled, 200u);
}

// A process that forks while another thread writes a line gives its child
// a log that is free to write.
TEST_F(DebugLog, AChildForkedWhileAThreadWritesCanLog)
{
    FILE *busy = sink();
    px_dbg_start(nullptr, nullptr, busy);
    std::atomic<bool> done{false};
    std::thread chatter([&] {
        while (!done.load())
            __DBG_INFO("a.cpp", 1, "busy\n");
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = run_child([] {
            FILE *own = tmpfile();
            px_dbg_start(nullptr, nullptr, own);
            __DBG_INFO("a.cpp", 2, "child\n");
            return own != nullptr && ftell(own) > 0 ? 0 : 1;
        });
        const int status = wait_child(pid);
        EXPECT_EQ(status, 0) << "child " << i << " hung or failed";
        if (status != 0)
            break;
    }
    done = true;
    chatter.join();
}

} // namespace
