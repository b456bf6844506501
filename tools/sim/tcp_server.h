/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator's scan channel: a TCP listener that carries the command
// protocol between one host connection at a time and a DeviceModel.
#ifndef TAMRIK_SIM_TCP_SERVER_H
#define TAMRIK_SIM_TCP_SERVER_H

#include <atomic>
#include <string>
#include <thread>

#include "tools/sim/device_model.h"

namespace tamrik_sim
{

class TcpServer
{
  public:
    explicit TcpServer(DeviceModel &model);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Listens on address:port (port 0 picks a free one) and serves in a
    // thread of its own. False, with a reason in *error, when it cannot.
    bool start(const std::string &address, int port, std::string *error);
    void stop();
    int port() const
    {
        return port_;
    }
    int connections() const
    {
        return connections_.load();
    }

  private:
    void run();
    void serve(int fd);

    DeviceModel &model_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace tamrik_sim

#endif
