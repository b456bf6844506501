/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Network namespaces and real SNMP agents (net-snmp's snmpd) for the network
// tests. Everything here runs in namespaces that the test makes; nothing is
// sent on this machine's own networks.
#ifndef TAMRIK_TESTS_NET_NETNS_H
#define TAMRIK_TESTS_NET_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace netns
{

inline std::string ns_id(const char *path)
{
    char buf[64] = {};
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The namespace this process started in, taken before any test code runs.
inline const std::string kStartNamespace = ns_id("/proc/self/ns/net");

// True when this thread's network namespace is neither the machine's own
// (that of process 1) nor the one the process started in. Where process 1's
// namespace cannot be read (a sandbox may hide it), the second test alone
// still guarantees that the namespace is one this process made.
inline bool in_own_namespace()
{
    const std::string self = ns_id("/proc/thread-self/ns/net");
    const std::string init = ns_id("/proc/1/ns/net");
    return !self.empty() && !kStartNamespace.empty() && self != kStartNamespace &&
           (init.empty() || self != init);
}

// Runs a command line through sh; true when it exits 0.
inline bool run(const std::string &command)
{
    int status = system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Enters a new network namespace with loopback up. False when this process
// may not (not root).
inline bool enter_private_namespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    return run("ip link set lo up") && in_own_namespace();
}

inline bool have_tools()
{
    return run("command -v snmpd") && run("command -v ip");
}

// A scratch folder, removed with its contents.
class TempDir
{
  public:
    TempDir()
    {
        std::string tmpl =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/tamrik-net.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            run("rm -rf '" + path_ + "'");
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// What an emulated printer's agent answers.
struct Printer {
    std::string community = "rdcomm";
    std::string sysName;
    std::string sysObjectID; // dotted, without the leading '.'
    std::string deviceId;    // IEEE 1284 device ID; empty: object absent
    std::string serial;      // prtGeneralSerialNumber.1; empty: object absent
};

// One snmpd, run by hand with its own configuration and persistent folder,
// optionally inside a named namespace ("ip netns exec"). Ended by its pid.
class Agent
{
  public:
    Agent() = default;
    ~Agent()
    {
        stop();
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // listen: e.g. "udp:127.0.0.1:161" or "udp:0.0.0.0@a0:161".
    bool start(const Printer &p, const std::string &listen, const std::string &ns = "")
    {
        dir_ = std::make_unique<TempDir>();
        const std::string d = dir_->path();
        if (d.empty() || mkdir((d + "/state").c_str(), 0700) != 0)
            return false;
        {
            std::ofstream conf(d + "/snmpd.conf");
            conf << "[snmp] persistentDir " << d << "/state\n";
            conf << "rocommunity " << p.community << " default\n";
            conf << "sysName " << p.sysName << "\n";
            conf << "sysObjectID ." << p.sysObjectID << "\n";
            if (!p.deviceId.empty())
                conf << "override .1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1 octet_str \"" << p.deviceId
                     << "\"\n";
            if (!p.serial.empty())
                conf << "override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"" << p.serial << "\"\n";
        }
        const std::string pidfile = d + "/snmpd.pid";
        std::vector<std::string> args;
        if (!ns.empty())
            args = {"ip", "netns", "exec", ns};
        for (const char *a : {"snmpd", "-f", "-C", "-m", "", "-Lf"})
            args.emplace_back(a);
        args.push_back(d + "/snmpd.log");
        args.push_back("-c");
        args.push_back(d + "/snmpd.conf");
        args.push_back("-p");
        args.push_back(pidfile);
        args.push_back(listen);

        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setenv("SNMP_PERSISTENT_DIR", (d + "/state").c_str(), 1);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // The pid file appears once the sockets are open.
        for (int i = 0; i < 500; i++) {
            if (access(pidfile.c_str(), F_OK) == 0)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
    }

    std::string log() const
    {
        std::ifstream f(dir_->path() + "/snmpd.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

  private:
    pid_t pid_ = -1;
    std::unique_ptr<TempDir> dir_;
};

// Named namespaces of one test process ("tk<pid>-<name>"), deleted at the end.
class Topology
{
  public:
    Topology() : prefix_("tk" + std::to_string(getpid()) + "-") {}
    ~Topology()
    {
        agents_.clear();
        if (saved_ >= 0) {
            setns(saved_, CLONE_NEWNET);
            close(saved_);
        }
        for (const std::string &ns : made_)
            run("ip netns delete " + ns);
    }
    Topology(const Topology &) = delete;
    Topology &operator=(const Topology &) = delete;

    std::string name(const std::string &n) const
    {
        return prefix_ + n;
    }

    bool add(const std::string &n)
    {
        const std::string ns = name(n);
        if (!run("ip netns add " + ns))
            return false;
        made_.push_back(ns);
        return run("ip -n " + ns + " link set lo up");
    }

    // A switch namespace with bridge br0.
    bool add_switch(const std::string &sw)
    {
        return add(sw) && run("ip -n " + name(sw) + " link add br0 type bridge") &&
               run("ip -n " + name(sw) + " link set br0 up");
    }

    // Namespace n joins the bridge of sw through interface ifname with
    // address cidr (e.g. "10.77.2.1/24").
    bool join(const std::string &n, const std::string &sw, const std::string &ifname,
              const std::string &cidr)
    {
        const std::string ns = name(n), s = name(sw);
        const std::string port = "p-" + ifname;
        return add(n) &&
               run("ip -n " + ns + " link add " + ifname + " type veth peer name " + port +
                   " netns " + s) &&
               run("ip -n " + s + " link set " + port + " master br0 up") &&
               run("ip -n " + ns + " addr add " + cidr + " brd + dev " + ifname) &&
               run("ip -n " + ns + " link set " + ifname + " up");
    }

    Agent &agent()
    {
        return *agents_.emplace_back(std::make_unique<Agent>());
    }

    // Moves this thread into namespace n (back out at the end).
    bool enter(const std::string &n)
    {
        const std::string path = "/var/run/netns/" + name(n);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        if (saved_ < 0)
            saved_ = open("/proc/thread-self/ns/net", O_RDONLY);
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok && in_own_namespace();
    }

  private:
    std::string prefix_;
    std::vector<std::string> made_;
    std::vector<std::unique_ptr<Agent>> agents_;
    int saved_ = -1;
};

} // namespace netns

#endif
