#include "transport/net_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "transport/net_socket.h"
#include "common/debugtool.h"
#include "common/scanner_description.h"
#include "common/snmp_lite.h"

namespace
{

using net::ipv4_address;
using net::open_socket;
using net::pause_ms;
using net::send_to;
using net::set_timeout;
using net::Socket;

struct IfaddrsFree {
    void operator()(ifaddrs *list) const
    {
        freeifaddrs(list);
    }
};

constexpr int kSnmpPort = 161;
constexpr int kSnmpTimeoutSeconds = 8;
constexpr int kDatagramPauseMs = 500;
constexpr size_t kRequestSize = 1024;
constexpr size_t kAnswerSize = 2048;
constexpr int kDeviceIdAnswers = 3;
char kDeviceIdOid[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";

// Discovery.
char kSysNameOid[] = "1.3.6.1.2.1.1.5.0";
char kSysObjectIdOid[] = "1.3.6.1.2.1.1.2.0";
char kSerialOid[] = "1.3.6.1.2.1.43.5.1.1.17.1";
const char kFallbackBroadcast[] = "255.255.255.255";
constexpr int kRequestCopies = 3;
constexpr int kListenSeconds = 5;
// The whole listening phase, however long answers keep coming.
constexpr int kListenCapSeconds = 20;
constexpr int kMostDatagrams = 512;
constexpr int kScanPort = 53010;
const char oid_brand_velkor[] = "1.3.6.1.4.1.90417";
const char oid_brand_velkorimage[] = "1.3.6.1.4.1.2021";

// "%d.%d.%d.%d" of an address in network order, most significant byte first.
void format_address(char *text, size_t size, in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    snprintf(text, size, "%d.%d.%d.%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
}

// Copies text into a fixed field, cut to its size less one.
template <size_t N> void copy_field(char (&field)[N], const char *text)
{
    const size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
    if (n != 0)
        memcpy(field, text, n);
    field[n] = '\0';
}

bool ExistDevice(const std::vector<NetFound> &found, const VELKOR_Scanner &device)
{
    for (const NetFound &known : found) {
        if (strncmp(known.record.ipaddress, device.ipaddress, 64) == 0)
            return true;
    }
    return false;
}

struct FreeBlock {
    void operator()(char *p) const
    {
        free(p);
    }
};
using Value = std::unique_ptr<char, FreeBlock>;

// One datagram of the listening phase: a record when it is the answer of a
// supported device.
bool describe_answer(UINT8 *answer, INT32 size, const sockaddr_in &from, NetFound &found)
{
    VELKOR_Scanner &device = found.record;
    char sysName[1024], objectId[1024], deviceId[1024], serial[64];
    char address[64];
    memset(sysName, 0, sizeof sysName);
    memset(objectId, 0, sizeof objectId);
    memset(deviceId, 0, sizeof deviceId);
    memset(serial, 0, sizeof serial);
    memset(address, 0, sizeof address);
    device = VELKOR_Scanner{};

    if (SNMPResponseType(answer, size, 0, nullptr, nullptr) == SNMPTypeError)
        return false;
    if (SNMPResponseData(answer, size, 0, sysName, sizeof sysName) == SNMPTypeError ||
        SNMPResponseData(answer, size, 1, objectId, sizeof objectId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 2, deviceId, sizeof deviceId) == SNMPTypeError ||
        SNMPResponseData(answer, size, 3, serial, sizeof serial) == SNMPTypeError)
        return false;

    format_address(address, sizeof address, from.sin_addr);
    const uint32_t a = ntohl(from.sin_addr.s_addr);
    DBG_INFO("Response from %d.%d.%d.%d:\n", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    DBG_INFO("    SystemName = %s\n", sysName);
    DBG_INFO("    ProductID = %s\n", objectId);
    DBG_INFO("    SN = %s\n", serial);

    // An empty object id would match the first catalogue row, as every row
    // begins with the empty text: it matches none.
    const int row = objectId[0] != '\0' ? MatchNetProduct(objectId) : -1;
    if (row < 0 && strncmp(objectId, oid_brand_velkor, strlen(oid_brand_velkor)) != 0 &&
        strncmp(objectId, oid_brand_velkorimage, strlen(oid_brand_velkorimage)) != 0)
        return false;
    DBG_INFO("product ID matches Velkor Scanner!\n");

    Value maker(GetValueFrom1284DeviceID(deviceId, "MFG"));
    Value model(GetValueFrom1284DeviceID(deviceId, "MDL"));
    if (!model)
        model.reset(GetValueFrom1284DeviceID(deviceId, "MODEL"));
    DBG_INFO("MFG=%s, MODLE=%s\n", maker ? maker.get() : "(null)", model ? model.get() : "(null)");

    device.next = nullptr;
    if (maker && model) {
        copy_field(device.brandName, maker.get());
        copy_field(device.modelName, model.get());
    } else {
        copy_field(device.modelName, sysName);
    }
    snprintf(device.deviceURI, sizeof device.deviceURI, "socket://%s", address);
    copy_field(device.serial, serial);
    device.type_io = IOTYPE_NET;
    copy_field(device.ipaddress, address);
    device.port = kScanPort;
    // A device accepted by its brand alone has no catalogue row: offer no
    // feeder and take the front-left reference corner.
    if (row >= 0) {
        const Scanner_Description d = GetScannerDescription(row);
        device.isSupportADF = d.isSupportADF;
        device.isRightRearBP = d.isRightRearBP;
    }
    found.objectId = objectId;
    return true;
}

using Clock = std::chrono::steady_clock;

// Only a well-formed answer from an agent's port keeps the listening phase
// going: junk, or datagrams from other ports, which any host on the network
// can send, do not.
bool keeps_listening(UINT8 *answer, ssize_t size, const sockaddr_in &from)
{
    return from.sin_port == htons(kSnmpPort) &&
           SNMPResponseType(answer, static_cast<INT32>(size), 0, nullptr, nullptr) != SNMPTypeError;
}

// Receives one datagram and says so in the log, the same way for the
// device-ID query and for discovery.
ssize_t receive_answer(int fd, UINT8 *answer, size_t size, sockaddr_in &from, int flags = 0)
{
    socklen_t fromlen = sizeof from;
    const ssize_t got =
        recvfrom(fd, answer, size, flags, reinterpret_cast<sockaddr *>(&from), &fromlen);
    DBG_INFO("read size=%d\n", static_cast<int>(got));
    if (got < 0)
        DBG_INFO("recv failed!!!,error==%s\n", strerror(errno));
    return got;
}

// The broadcast address of one interface address when its network has one
// (empty otherwise). A point-to-point link is only reported in the log.
std::string BroadcastTarget(const ifaddrs &entry)
{
    if (entry.ifa_addr == nullptr)
        return std::string();
    DBG_INFO("Try to get broadcast address!!\n");
    const int family = entry.ifa_addr->sa_family;
    if (family == AF_INET6) {
        DBG_INFO("this is IPv6 address!!\n");
        return std::string();
    }
    if (family != AF_INET)
        return std::string();
    char text[NI_MAXHOST];
    if ((entry.ifa_flags & IFF_BROADCAST) != 0 && entry.ifa_broadaddr != nullptr &&
        entry.ifa_broadaddr->sa_family == AF_INET) {
        DBG_INFO("this is IPv4 address!!\n");
        if (getnameinfo(entry.ifa_broadaddr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return std::string();
        DBG_INFO("Local broadcast address: %s\n", text);
        return text;
    }
    if ((entry.ifa_flags & IFF_POINTOPOINT) != 0) {
        DBG_INFO("this is IPv4 address 2!!\n");
        char mask[NI_MAXHOST];
        if (entry.ifa_netmask != nullptr &&
            getnameinfo(entry.ifa_netmask, sizeof(sockaddr_in), mask, sizeof mask, nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            getnameinfo(entry.ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            DBG_INFO("Local address: %s\n", text);
    }
    return std::string();
}

// The broadcast addresses of the local IPv4 networks, each once, in the
// order of the interface list.
std::vector<std::string> BroadcastTargets()
{
    std::vector<std::string> targets;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        DBG_INFO("getifaddrs error\n");
        return targets;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (ifaddrs *entry = raw; entry != nullptr; entry = entry->ifa_next) {
        const std::string target = BroadcastTarget(*entry);
        if (!target.empty() && std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
    }
    return targets;
}

} // namespace

char *GetValueFrom1284DeviceID(const char *device1284String, const char *key)
{
    if (device1284String == nullptr || key == nullptr)
        return nullptr;
    char search[65];
    snprintf(search, sizeof search, "%.63s:", key);
    const char *at = strstr(device1284String, search);
    if (at == nullptr)
        return nullptr;
    char field[512];
    snprintf(field, sizeof field, "%s", at);
    if (char *end = strchr(field, ';'))
        *end = '\0';
    char *value = static_cast<char *>(calloc(512, 1));
    if (value == nullptr)
        return nullptr;
    snprintf(value, 512, "%s", field + strlen(search));
    return value;
}

extern "C" {

bool getSNMP1284DeviceId(const char *address, char *device1284Id, size_t size)
{
    DBG_INFO("run into getSNMP1284DeviceId \n");
    if (address == nullptr)
        return false;
    UINT8 request[kRequestSize];
    char *oids[] = {kDeviceIdOid, nullptr};
    const INT32 requestSize = SNMPBuildGetRequestMulti(request, oids, 0);

    Socket fd(open_socket(SOCK_DGRAM, 0));
    if (fd.get() < 0)
        DBG_INFO("IPv4 socket create failed!\n");
    if (!set_timeout(fd.get(), SO_RCVTIMEO, kSnmpTimeoutSeconds) ||
        !set_timeout(fd.get(), SO_SNDTIMEO, kSnmpTimeoutSeconds))
        return false;

    DBG_INFO("remote address: %s\n", address);
    const sockaddr_in agent = ipv4_address(inet_addr(address), kSnmpPort);
    const unsigned char lead[2] = {0, 0};
    send_to(fd.get(), lead, sizeof lead, agent);
    pause_ms(kDatagramPauseMs);
    if (send_to(fd.get(), request, static_cast<size_t>(requestSize), agent) < 0) {
        DBG_INFO("IPv4 sendto failed!\n");
        pause_ms(kDatagramPauseMs);
        return false;
    }
    DBG_INFO("IPv4 sendto success!\n");
    pause_ms(kDatagramPauseMs);

    UINT8 answer[kAnswerSize];
    for (int i = 0; i < kDeviceIdAnswers; i++) {
        sockaddr_in from{};
        const ssize_t got = receive_answer(fd.get(), answer, sizeof answer, from);
        if (got < 0) {
            return false;
        }
        // Only the asked agent's answer counts; anything else on the socket
        // uses up one of the answers examined.
        if (from.sin_addr.s_addr != agent.sin_addr.s_addr || from.sin_port != agent.sin_port)
            continue;
        // The device ID is an OCTET STRING. Any other value would leave the
        // caller's buffer without a terminator: a number is stored as four
        // raw bytes, an empty object identifier not at all.
        const INT32 n = static_cast<INT32>(got);
        if (SNMPResponseType(answer, n, 0, nullptr, nullptr) != SNMPTypeString ||
            SNMPResponseData(answer, n, 0, device1284Id, size) == SNMPTypeError)
            continue;
        const uint32_t a = ntohl(from.sin_addr.s_addr);
        DBG_INFO("Response from %d.%d.%d.%d:\n", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                 (a >> 8) & 0xFF, a & 0xFF);
        DBG_INFO("1284 Device ID = %s\n", device1284Id);
        return true;
    }
    return false;
}

int Net_FindScanner(VELKOR_Scanner **scannerList)
{
    NetBroadcast broadcast(kDatagramPauseMs);
    if (!broadcast.Open())
        return 0;
    broadcast.Run();
    if (!broadcast.Sent()) {
        *scannerList = nullptr;
        return 0;
    }
    const std::vector<NetFound> found = broadcast.Found();
    VELKOR_Scanner *array = nullptr;
    if (!found.empty()) {
        array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr) {
            *scannerList = nullptr;
            return 0;
        }
        for (size_t i = 0; i < found.size(); ++i)
            array[i] = found[i].record;
    }
    *scannerList = array;
    return static_cast<int>(found.size());
}

} // extern "C"

// --- one broadcast discovery ----------------------------------------------------

NetBroadcast::NetBroadcast(int firstCopyMs) : firstCopyMs_(firstCopyMs) {}

NetBroadcast::~NetBroadcast()
{
    if (fd_ >= 0)
        close(fd_);
    if (wake_ >= 0)
        close(wake_);
}

bool NetBroadcast::Open()
{
    char *oids[] = {kSysNameOid, kSysObjectIdOid, kDeviceIdOid, kSerialOid, nullptr};
    requestSize_ = static_cast<size_t>(SNMPBuildGetRequestMulti(request_, oids, 0));
    DBG_INFO("run into find network \n");
    fd_ = open_socket(SOCK_DGRAM, 0);
    if (fd_ < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        DBG_INFO("IPv4 setsockopt failed\n");
    return true;
}

void NetBroadcast::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
            // The counter is full: a wake-up is pending anyway.
        }
    }
}

std::vector<NetFound> NetBroadcast::Found() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return found_;
}

bool NetBroadcast::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool NetBroadcast::Sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

bool NetBroadcast::WaitEnded(Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return ended_; });
}

void NetBroadcast::WaitAfterFirstCopy(int ms, Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ended_ || firstCopyOut_; });
    if (ended_ || !firstCopyOut_)
        return;
    const Clock::time_point until =
        std::min(deadline, firstCopyAt_ + std::chrono::milliseconds(ms));
    changed_.wait_until(lock, until, [this] { return ended_; });
}

// Takes the datagrams that wait on the socket until `until`; false when
// Stop was called or the most datagrams have been examined.
bool NetBroadcast::Pump(Clock::time_point until)
{
    for (;;) {
        if (Stopped() || datagrams_ >= kMostDatagrams)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return true;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd waiting[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = poll(waiting, 2, static_cast<int>(std::min(left, 60000LL)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (waiting[0].revents & POLLIN) != 0)
            Take(Clock::now());
    }
}

// One datagram: a device found when it is a supported device's answer.
void NetBroadcast::Take(Clock::time_point now)
{
    UINT8 answer[kAnswerSize];
    sockaddr_in from{};
    const ssize_t got = receive_answer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
    if (got < 0)
        return;
    datagrams_++;
    if (keeps_listening(answer, got, from))
        lastAnswer_ = now;
    NetFound device;
    if (!describe_answer(answer, static_cast<INT32>(got), from, device))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ExistDevice(found_, device.record))
        return;
    try {
        found_.push_back(std::move(device));
    } catch (const std::bad_alloc &) {
        // keep what was found; nothing may throw out of here
    }
}

// The leading datagram to every target, then the copies of the request;
// answers are taken meanwhile. True when a copy went out.
bool NetBroadcast::Probe(const std::vector<std::string> &targets)
{
    const unsigned char lead[2] = {0, 0};
    for (const std::string &target : targets)
        send_to(fd_, lead, sizeof lead, ipv4_address(inet_addr(target.c_str()), kSnmpPort));
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(firstCopyMs_);
    bool sent = false;
    for (int i = 0; i < kRequestCopies; i++) {
        if (!Pump(next))
            return sent;
        for (const std::string &target : targets) {
            const sockaddr_in to = ipv4_address(inet_addr(target.c_str()), kSnmpPort);
            if (send_to(fd_, request_, requestSize_, to) >= 0) {
                DBG_INFO("IPv4 sendto success!\n");
                sent = true;
            } else {
                DBG_INFO("IPv4 sendto failed!\n");
            }
        }
        if (sent) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ = true;
            if (!firstCopyOut_) {
                firstCopyOut_ = true;
                firstCopyAt_ = Clock::now();
                changed_.notify_all();
            }
        }
        next = Clock::now() + std::chrono::milliseconds(kDatagramPauseMs);
    }
    Pump(next);
    return sent;
}

// Listening ends 5 s after the last usable answer (or after its own
// beginning), and in any case once it has lasted its cap, examined its most
// datagrams, or been stopped.
void NetBroadcast::Listen()
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point cap = start + std::chrono::seconds(kListenCapSeconds);
    for (;;) {
        const Clock::time_point quiet =
            std::max(start, lastAnswer_) + std::chrono::seconds(kListenSeconds);
        const Clock::time_point until = std::min(quiet, cap);
        if (!Pump(until))
            return;
        if (Clock::now() >= cap) {
            DBG_INFO("listening time is over\n");
            return;
        }
        if (Clock::now() >= std::max(start, lastAnswer_) + std::chrono::seconds(kListenSeconds)) {
            // 5 s without a datagram that counts: a datagram that has just
            // come is still taken; otherwise the receive that finds nothing
            // ends the collection, and says so.
            pollfd waiting = {fd_, POLLIN, 0};
            if (poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
                Take(Clock::now());
                continue;
            }
            UINT8 answer[kAnswerSize];
            sockaddr_in from{};
            receive_answer(fd_, answer, sizeof answer, from, MSG_DONTWAIT);
            return;
        }
    }
}

bool NetBroadcast::Stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void NetBroadcast::Finish(bool sent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ = sent;
    ended_ = true;
    changed_.notify_all();
}

void NetBroadcast::Run()
{
    if (fd_ < 0 || wake_ < 0) {
        Finish(false);
        return;
    }
    const std::vector<std::string> targets = BroadcastTargets();
    bool sent = !targets.empty() && Probe(targets);
    if (!sent && !Stopped()) {
        DBG_INFO("Local broadcast address: %s\n", kFallbackBroadcast);
        sent = Probe({kFallbackBroadcast});
    }
    if (sent)
        Listen();
    // Stopped: the answers that have come already still count.
    while (Stopped() && datagrams_ < kMostDatagrams) {
        pollfd waiting = {fd_, POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0)
            break;
        Take(Clock::now());
    }
    Finish(sent);
}

namespace
{

long long monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// An address of one host: not the unspecified address, not a broadcast, not
// a multicast group or a reserved one.
bool names_one_host(in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    return a != INADDR_ANY && a != INADDR_BROADCAST && !IN_MULTICAST(a) && !IN_BADCLASS(a);
}

// One address being asked: its socket, connected to the agent's port 161, so
// that it takes datagrams from there alone and learns at once when nothing
// listens there.
struct Query {
    std::string address;
    NetQueryTiming timing{};
    Socket fd{-1};
    sockaddr_in agent{};
    int copies = 0;
    bool asked = false; // the request could be sent there
    bool done = false;
    bool found = false;
    NetFound device{};
};

// Makes the query of one address ready to send; false (reported) when it
// cannot be asked.
bool open_query(Query &q)
{
    in_addr target{};
    if (inet_pton(AF_INET, q.address.c_str(), &target) != 1 || !names_one_host(target)) {
        DBG_INFO("%s: not the address of one IPv4 host\n", q.address.c_str());
        return false;
    }
    q.fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (q.fd.get() < 0) {
        DBG_INFO("IPv4 socket create failed!\n");
        return false;
    }
    q.agent = ipv4_address(target.s_addr, kSnmpPort);
    if (connect(q.fd.get(), reinterpret_cast<const sockaddr *>(&q.agent), sizeof q.agent) != 0) {
        DBG_INFO("cannot reach %s: %s\n", q.address.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Takes one datagram of a query's socket; the query is over when it is the
// agent's answer or when the socket reports that nothing listens there.
void take_answer(Query &q)
{
    UINT8 answer[kAnswerSize];
    sockaddr_in from{};
    const ssize_t got = receive_answer(q.fd.get(), answer, sizeof answer, from);
    if (got < 0) {
        if (errno != EINTR)
            q.done = true; // nothing listens there (or the socket failed)
        return;
    }
    if (from.sin_addr.s_addr != q.agent.sin_addr.s_addr || from.sin_port != q.agent.sin_port)
        return;
    if (describe_answer(answer, static_cast<INT32>(got), from, q.device))
        q.done = q.found = true;
}

// The copies a query sends within its time: one at the start, then one
// every resendMs while the time lasts.
int copies_of(const NetQueryTiming &t)
{
    if (t.resendMs <= 0)
        return 1;
    return (t.totalMs + t.resendMs - 1) / t.resendMs;
}

// Asks every query side by side until each is answered or over; each gives
// up after its own time.
void run_queries(std::vector<Query> &queries, const UINT8 *request, size_t requestSize)
{
    const long long start = monotonic_ms();
    std::vector<pollfd> waiting;
    std::vector<Query *> owners;
    for (;;) {
        const long long elapsed = monotonic_ms() - start;
        // Copies that are due go out first; then the wait lasts until the
        // next copy is due or the next query gives up.
        long long next = -1;
        waiting.clear();
        owners.clear();
        for (Query &q : queries) {
            if (!q.done && elapsed >= q.timing.totalMs)
                q.done = true;
            if (q.done)
                continue;
            const long long resend = q.timing.resendMs > 0 ? q.timing.resendMs : q.timing.totalMs;
            if (q.copies < copies_of(q.timing) && elapsed >= q.copies * resend) {
                if (send(q.fd.get(), request, requestSize, MSG_NOSIGNAL) >= 0)
                    DBG_INFO("IPv4 sendto success!\n");
                else
                    DBG_INFO("IPv4 sendto failed!\n");
                q.copies++;
            }
            long long due = q.timing.totalMs;
            if (q.copies < copies_of(q.timing))
                due = std::min(due, static_cast<long long>(q.copies) * resend);
            next = next < 0 ? due : std::min(next, due);
            waiting.push_back(pollfd{q.fd.get(), POLLIN, 0});
            owners.push_back(&q);
        }
        if (waiting.empty())
            break;
        const int ready =
            poll(waiting.data(), waiting.size(), static_cast<int>(std::max(0LL, next - elapsed)));
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t i = 0; ready > 0 && i < waiting.size(); ++i)
            if ((waiting[i].revents & (POLLIN | POLLERR)) != 0)
                take_answer(*owners[i]);
    }
}

} // namespace

void Net_QueryScanners(const std::vector<NetQuery> &asked, std::vector<NetFound> *found)
{
    DBG_INFO("Run into Net_QueryScanners, %zu address(es)\n", asked.size());
    found->clear();
    try {
        std::vector<Query> queries(asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            queries[i].address = asked[i].address;
            queries[i].timing = asked[i].timing;
            DBG_INFO("asking %s\n", asked[i].address.c_str());
            queries[i].asked = open_query(queries[i]);
            queries[i].done = !queries[i].asked;
        }
        UINT8 request[kRequestSize];
        char *oids[] = {kSysNameOid, kSysObjectIdOid, kDeviceIdOid, kSerialOid, nullptr};
        const size_t requestSize = static_cast<size_t>(SNMPBuildGetRequestMulti(request, oids, 0));
        run_queries(queries, request, requestSize);

        for (Query &q : queries) {
            if (q.found)
                found->push_back(std::move(q.device));
            else if (q.asked)
                DBG_INFO("no answer from %s\n", q.address.c_str());
        }
    } catch (const std::bad_alloc &) {
        found->clear();
    }
}

int Net_QueryScanners(const std::vector<std::string> &addresses, VELKOR_Scanner **scannerList)
{
    if (scannerList == nullptr)
        return 0;
    *scannerList = nullptr;
    try {
        std::vector<NetQuery> queries;
        for (const std::string &address : addresses)
            queries.push_back(NetQuery{address, kNetQueryTiming});
        std::vector<NetFound> found;
        Net_QueryScanners(queries, &found);
        if (found.empty())
            return 0;
        auto *array = static_cast<VELKOR_Scanner *>(malloc(found.size() * sizeof(VELKOR_Scanner)));
        if (array == nullptr)
            return 0;
        for (size_t i = 0; i < found.size(); ++i)
            array[i] = found[i].record;
        *scannerList = array;
        return static_cast<int>(found.size());
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int Net_QueryScanner(const char *address, VELKOR_Scanner **scannerList)
{
    DBG_INFO("Run into Net_QueryScanner, address=%s\n", address != nullptr ? address : "(null)");
    if (scannerList == nullptr)
        return 0;
    *scannerList = nullptr;
    if (address == nullptr) {
        DBG_INFO("not the address of one IPv4 host\n");
        return 0;
    }
    try {
        return Net_QueryScanners({address}, scannerList);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
