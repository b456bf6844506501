/* Network discovery: SNMP broadcast discovery of devices on the local IPv4
 * networks, unicast queries of devices known by their address, and a
 * one-shot SNMP query for a device's IEEE 1284 device ID. */
#ifndef TAMRIK_TRANSPORT_NET_DISCOVERY_H
#define TAMRIK_TRANSPORT_NET_DISCOVERY_H

#include <stdbool.h>
#include <stddef.h>

#include "include/velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broadcasts one SNMP GetRequest on every local IPv4 network and lists the
 * supported devices that answer, in the order of their first answers. The
 * array belongs to the caller (free); *scannerList is null when nothing was
 * found, and left as it was when no socket could be made. Returns the count. */
int Net_FindScanner(VELKOR_Scanner **scannerList);

/* Asks the SNMP agent at address (UDP port 161) for the IEEE 1284 device ID;
 * on success device1284Id holds it, cut to size - 1 characters. Only answers
 * sent from that address and port count. */
bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size);

#ifdef __cplusplus
}

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

/* The value of key in an IEEE 1284 device-ID string ("MFG:x;MDL:y;"), in a
 * new zero-filled block of 512 bytes that the caller frees, or null when the
 * key does not occur. */
char *GetValueFrom1284DeviceID(const char *device1284String, const char *key);

// A device that network discovery found: its record, and the object id
// (sysObjectID.0, dotted decimal) it answered with.
struct NetFound {
    VELKOR_Scanner record;
    std::string objectId;
};

// How long the query of one address waits for its answer: another copy of
// the request goes out every resendMs without one, and the query gives up
// after totalMs.
struct NetQueryTiming {
    int totalMs;
    int resendMs;
};
// What Net_QueryScanner and the device lines of tamrik.conf get: 2 s, with
// a second copy after 1 s.
constexpr NetQueryTiming kNetQueryTiming = {2000, 1000};

struct NetQuery {
    std::string address;
    NetQueryTiming timing;
};

/* Asks the one device at address (dotted IPv4, UDP port 161) the question of
 * network discovery and describes it as discovery does, for a device known by
 * its address alone. Waits at most 2 s (the request goes out again after 1 s
 * without an answer) and takes answers from that address and port only; no
 * broadcast. The array belongs to the caller (free): 1 with the record, or 0
 * with *scannerList null. */
int Net_QueryScanner(const char *address, VELKOR_Scanner **scannerList);
/* The same question to several addresses at once: every address is asked
 * side by side, so that the whole query takes at most the 2 s of one, however
 * many there are. The records of the devices that answered come in the order
 * of addresses, in one array that belongs to the caller (free); the count,
 * or 0 with *scannerList null. An address that is not one IPv4 host, or that
 * the system refuses to send to (a broadcast address of a local network), is
 * reported in the log and not asked. */
int Net_QueryScanners(const std::vector<std::string> &addresses, VELKOR_Scanner **scannerList);
/* The same with a timing of each address's own; the devices that answered,
 * in the order of the queries, go to *found (emptied first). All are asked
 * side by side: the call takes as long as the longest timing at most. */
void Net_QueryScanners(const std::vector<NetQuery> &queries, std::vector<NetFound> *found);

/* One SNMP broadcast discovery, the one Net_FindScanner runs, on a thread of
 * the caller's choosing while other threads look at what it has found.
 *
 * Run probes every broadcast-capable IPv4 network at once: the leading
 * two-byte datagram to each, then the request three times, 0.5 s apart, the
 * first copy firstCopyMs after the leading datagram; it takes answers all
 * the while. Listening begins 0.5 s after the last copy and ends 5 s after
 * the last usable answer (or its beginning), 20 s after its beginning at the
 * latest, after 512 datagrams, or when Stop is called. The device records
 * are those of Net_FindScanner, each device once, in the order of first
 * answers.
 *
 * Open, Run and the destructor belong to one thread at a time; Stop, Found,
 * Ended and the waits may be called from any thread meanwhile. */
class NetBroadcast
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit NetBroadcast(int firstCopyMs);
    ~NetBroadcast();
    NetBroadcast(const NetBroadcast &) = delete;
    NetBroadcast &operator=(const NetBroadcast &) = delete;

    // Builds the request (with the community of now) and makes the socket;
    // false, reported in the log, when there is none.
    bool Open();
    // Probes and listens as described above.
    void Run();
    // Makes Run end soon, whatever it is doing.
    void Stop();

    // What has been found so far, from the first device on.
    std::vector<NetFound> Found() const;
    // Whether Run is over, and whether any copy of the request went out.
    bool Ended() const;
    bool Sent() const;
    // Waits until Run is over or deadline has passed; true when it is over.
    bool WaitEnded(Clock::time_point deadline) const;
    // Waits until the first copy of the request has been out for ms, Run is
    // over, or deadline has passed.
    void WaitAfterFirstCopy(int ms, Clock::time_point deadline) const;

  private:
    bool Probe(const std::vector<std::string> &targets);
    bool Pump(Clock::time_point until);
    void Take(Clock::time_point now);
    void Listen();
    bool Stopped() const;
    void Finish(bool sent);

    const int firstCopyMs_;
    int fd_ = -1;
    int wake_ = -1;
    unsigned char request_[1024];
    size_t requestSize_ = 0;
    int datagrams_ = 0;
    Clock::time_point lastAnswer_{};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<NetFound> found_;
    bool ended_ = false;
    bool sent_ = false;
    bool stopped_ = false;
    bool firstCopyOut_ = false;
    Clock::time_point firstCopyAt_{};
};
#endif

#endif
