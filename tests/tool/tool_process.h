/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-tool as the tests run it: a process of its own with this process's
// environment (and so its network namespace and USB test bed), its output
// collected through pipes, and ended by its pid when a deadline passes.
#ifndef TAMRIK_TESTS_TOOL_TOOL_PROCESS_H
#define TAMRIK_TESTS_TOOL_TOOL_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

extern char **environ;

namespace tooltest
{

using Clock = std::chrono::steady_clock;

struct ToolResult {
    int status = -1; // exit status; -1 when it did not end by itself
    std::string out;
    std::string err;
};

class ToolProcess
{
  public:
    ToolProcess() = default;
    ~ToolProcess()
    {
        stop();
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    // `wrapper`: a program (by its absolute path) and its words that run the
    // tool, e.g. setpriv with the capabilities it drops.
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &wrapper = {})
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        std::vector<std::string> words = wrapper;
        words.push_back(TAMRIK_TOOL);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int rc =
            posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    // Waits until a line of standard output matches; false at the deadline.
    bool wait_for_line(const std::string &pattern, int seconds)
    {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (; next_line_ < lines().size(); ++next_line_)
                if (std::regex_search(lines()[next_line_], re)) {
                    ++next_line_;
                    return true;
                }
            if (!read_some(deadline))
                return false;
        }
    }

    // Collects the output until the tool ends or the deadline passes; then
    // it is ended by its pid.
    ToolResult finish(int seconds)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (read_some(deadline)) {
        }
        ToolResult r;
        r.status = stop(deadline);
        r.out = out_;
        r.err = err_;
        return r;
    }

    // The exit status when it ends by itself before `until`; else it is
    // ended by its pid and the result is -1.
    int stop(Clock::time_point until = Clock::now())
    {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until)
            usleep(10000);
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
        } else {
            status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        close_fd(out_fd_);
        close_fd(err_fd_);
        return status_;
    }

    const std::string &out() const
    {
        return out_;
    }

  private:
    std::vector<std::string> lines() const
    {
        std::vector<std::string> all;
        size_t at = 0;
        for (size_t nl; (nl = out_.find('\n', at)) != std::string::npos; at = nl + 1)
            all.push_back(out_.substr(at, nl - at));
        return all;
    }

    // Reads what is there, waiting until the deadline; false when both pipes
    // are closed or the deadline has passed.
    bool read_some(Clock::time_point deadline)
    {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || (out_fd_ < 0 && err_fd_ < 0))
            return false;
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) <= 0)
            return false;
        take(p[0], out_fd_, out_);
        take(p[1], err_fd_, err_);
        return true;
    }

    static void take(const pollfd &p, int &fd, std::string &text)
    {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0)
            return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else
            close_fd(fd);
    }

    static void close_fd(int &fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    size_t next_line_ = 0;
};

// Runs the tool to its end, or ends it after `seconds`.
inline ToolResult RunTool(const std::vector<std::string> &args, int seconds = 30,
                          const std::vector<std::string> &wrapper = {})
{
    ToolProcess p;
    if (!p.start(args, wrapper))
        return {};
    return p.finish(seconds);
}

} // namespace tooltest

#endif
