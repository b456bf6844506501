/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator's SNMP agent: answers SNMPv1 GetRequests for the objects that
// network discovery asks for. It has its own small BER codec so that it can
// disagree with the backend's.
#ifndef TAMRIK_SIM_SNMP_RESPONDER_H
#define TAMRIK_SIM_SNMP_RESPONDER_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamrik_sim
{

struct SnmpIdentity {
    std::string community = "rdcomm";
    std::string sys_name = "TM-4010f";
    std::string sys_object_id = "1.3.6.1.4.1.90533.7.1";
    std::string device_id = "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;";
    std::string serial = "TM4010F-SIM-0001"; // empty: the object is missing
    // sysObjectID.0 sent as an OCTET STRING holding the text as it stands,
    // as a careless agent might.
    bool sys_object_id_as_text = false;
};

// How the agent answers, beside what.
struct SnmpBehaviour {
    // Each answer leaves this long after its request, as from a slow or
    // busy printer; the agent goes on receiving meanwhile.
    unsigned delay_ms = 0;
    // Datagrams of junk sent for each datagram received, before its answer
    // (if any): in turn bytes that are no SNMP at all and the answer with
    // another request id. A host that floods whoever asks.
    unsigned junk_per_request = 0;
};

// A value in a GetResponse: an OCTET STRING or an OBJECT IDENTIFIER.
struct SnmpValue {
    bool is_oid = false;
    std::string text;
};

// The BER pieces, exposed for tests.
namespace ber
{
std::vector<uint8_t> EncodeOid(const std::string &dotted);  // content only; empty if malformed
std::string DecodeOid(const uint8_t *content, size_t size); // empty if malformed
// The answer to a request datagram, or nothing when the request is not an
// SNMPv1 GetRequest for `community` (a real agent stays silent then).
std::optional<std::vector<uint8_t>> Answer(const uint8_t *request, size_t size,
                                           const std::string &community,
                                           const std::map<std::string, SnmpValue> &objects);
} // namespace ber

class SnmpResponder
{
  public:
    explicit SnmpResponder(SnmpIdentity identity, SnmpBehaviour behaviour = {});
    ~SnmpResponder();
    SnmpResponder(const SnmpResponder &) = delete;
    SnmpResponder &operator=(const SnmpResponder &) = delete;

    // Binds address:port over UDP (port 0 picks a free one).
    bool start(const std::string &address, int port, std::string *error);
    void stop();
    int port() const
    {
        return port_;
    }
    int requests() const
    {
        return requests_.load();
    }
    std::vector<uint8_t> last_request() const;

  private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::vector<uint8_t> bytes;
        sockaddr_in to;
    };
    void run();
    void take(const uint8_t *request, size_t size, const sockaddr_in &from);
    void send_due(bool all);

    std::map<std::string, SnmpValue> objects_;
    std::string community_;
    SnmpBehaviour behaviour_;
    std::vector<Due> due_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<uint8_t> last_request_;
    std::thread thread_;
};

} // namespace tamrik_sim

#endif
