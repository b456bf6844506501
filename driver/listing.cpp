/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "driver/listing.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/net_broadcast.h"
#include "transport/net_query.h"
#include "transport/usb_discovery.h"
#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/printer_cache.h"
#include "driver/registry.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A remembered printer that has not answered for this long is forgotten.
constexpr long long kForgetSeconds = 30LL * 24 * 3600;
// The file is written again when a printer's last answer is older in it than
// this, so that a listing every few seconds does not write it every time.
constexpr long long kRefreshSeconds = 3600;

// The background broadcast: started by a listing, in the process that
// started it, on a thread of its own.
struct Background {
    pid_t owner = getpid();
    NetBroadcast broadcast{0};
    std::thread thread;
};

// Made by a listing and released only after its thread has been joined. It
// has no destructor that runs at exit, since the thread may still run then.
// The pointer changes under gBackgroundLock, which EndListings takes to stop
// the broadcast while a listing may run on another thread.
Background *gBackground = nullptr;
NeverDestroyed<std::mutex> gBackgroundLock;
// Held by a listing from its start to its end: EndListings waits for it.
NeverDestroyed<std::mutex> gListing;
// Raised by EndListings: a listing that runs then ends at once, listing
// nothing. The descriptor, made by the first listing and closed at the end,
// is readable while the flag is up.
std::atomic<bool> gStopping{false};
std::atomic<int> gStopFd{-1};

tamrik::ListingTimes gTimes;
// The printers remembered in this process: those of the file, and those
// found since, in the order they were first found; and where each address
// is among them (there are thousands in a large office).
NeverDestroyed<std::vector<RememberedPrinter>> gRemembered;
NeverDestroyed<std::unordered_map<std::string, size_t>> gRememberedAt;
const VELKOR_Scanner kNoDevices = {};

struct DiscoveryList {
    VELKOR_Scanner *records = nullptr;
    ~DiscoveryList()
    {
        free(records);
    }
};

long long Now()
{
    return static_cast<long long>(time(nullptr));
}

bool Contains(const std::vector<NetFound> &devices, const std::string &address)
{
    return std::any_of(devices.begin(), devices.end(),
                       [&](const NetFound &d) { return address == d.record.ipaddress; });
}

RememberedPrinter *FindRemembered(const std::string &address)
{
    const auto at = gRememberedAt->find(address);
    return at != gRememberedAt->end() ? &(*gRemembered)[at->second] : nullptr;
}

void AddRemembered(RememberedPrinter p)
{
    (*gRememberedAt)[p.address] = gRemembered->size();
    gRemembered->push_back(std::move(p));
}

void Reindex()
{
    gRememberedAt->clear();
    for (size_t i = 0; i < gRemembered->size(); ++i)
        (*gRememberedAt)[(*gRemembered)[i].address] = i;
}

void Raise(int fd)
{
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // The counter is full: it is readable anyway.
    }
}

// The descriptor of the stop, made when missing; a stop raised before it
// was there is on it at once. A listing's, under gListing.
int StopFd()
{
    if (gStopFd < 0) {
        gStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (gStopping)
            Raise(gStopFd);
    }
    return gStopFd;
}

// --- the background broadcast ---------------------------------------------------

// The broadcast's finds that are not in *into yet, after them.
void TakeFinds(Background &b, std::vector<NetFound> *into)
{
    std::unordered_set<std::string> known;
    for (const NetFound &d : *into)
        known.insert(d.record.ipaddress);
    for (NetFound &d : b.broadcast.Found())
        if (known.insert(d.record.ipaddress).second)
            into->push_back(std::move(d));
}

// Starts a broadcast on a thread of its own, which takes no signals: they
// stay with the front end's threads. False when it cannot be had.
bool StartBroadcast()
{
    std::unique_ptr<Background> b(new (std::nothrow) Background);
    if (!b || !b->broadcast.Open())
        return false;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        NetBroadcast *broadcast = &b->broadcast;
        b->thread = std::thread([broadcast] { broadcast->Run(); });
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        DBG_INFO("no thread for the broadcast\n");
        return false;
    }
    DBG_INFO("broadcast started in the background\n");
    std::lock_guard<std::mutex> lock(*gBackgroundLock);
    gBackground = b.release();
    return true;
}

// Ends the background broadcast (stopping it first when stop is set) and
// adds its last finds to *into. A broadcast of another process, the parent
// of this one, is forgotten without being touched: its thread is not here,
// and its lock may have been held at the fork.
void EndBroadcast(bool stop, std::vector<NetFound> *into)
{
    Background *b = nullptr;
    {
        std::lock_guard<std::mutex> lock(*gBackgroundLock);
        std::swap(b, gBackground);
    }
    if (b == nullptr || b->owner != getpid())
        return;
    if (stop)
        b->broadcast.Stop();
    b->thread.join();
    TakeFinds(*b, into);
    delete b;
}

// The addresses the running broadcast has heard, for the queries to stop
// asking them.
class Heard
{
  public:
    explicit Heard(NetBroadcast *broadcast) : broadcast_(broadcast) {}
    bool Has(const std::string &address)
    {
        const Clock::time_point now = Clock::now();
        if (broadcast_ != nullptr && now - looked_ > std::chrono::milliseconds(10)) {
            looked_ = now;
            for (const NetFound &d : broadcast_->Found(taken_)) {
                addresses_.insert(d.record.ipaddress);
                taken_++;
            }
        }
        return addresses_.count(address) != 0;
    }

  private:
    NetBroadcast *broadcast_;
    size_t taken_ = 0;
    Clock::time_point looked_{};
    std::unordered_set<std::string> addresses_;
};

// --- what is remembered -----------------------------------------------------------

// Reads the user's file into what this process remembers; *rewrite is set
// when the file is there but not to be trusted, or lines of it could not be
// read, so that it is replaced.
void LoadRemembered(const std::string &path, bool *rewrite)
{
    std::vector<RememberedPrinter> file;
    std::string why;
    switch (TamrikReadPrinterCache(path, &file, &why)) {
    case PrinterCacheRead::Read:
        DBG_INFO("printer cache %s: %zu printer(s)\n", path.c_str(), file.size());
        break;
    case PrinterCacheRead::Partly:
        DBG_INFO("printer cache read in part, %zu printer(s): %s\n", file.size(), why.c_str());
        *rewrite = true;
        break;
    case PrinterCacheRead::Missing:
        DBG_INFO("printer cache %s: none yet\n", path.c_str());
        break;
    case PrinterCacheRead::Ignored:
        DBG_INFO("printer cache ignored: %s\n", why.c_str());
        *rewrite = true;
        break;
    }
    for (RememberedPrinter &p : file) {
        RememberedPrinter *known = FindRemembered(p.address);
        if (known == nullptr)
            AddRemembered(std::move(p));
        else if (p.lastSeen > known->lastSeen)
            *known = std::move(p);
    }
}

// Forgets the printers unseen for too long and, above the most the file
// holds, those unseen the longest; true when one was forgotten.
bool Forget(long long now)
{
    std::vector<RememberedPrinter> &all = *gRemembered;
    const size_t before = all.size();
    all.erase(std::remove_if(
                  all.begin(), all.end(),
                  [now](const RememberedPrinter &p) { return p.lastSeen + kForgetSeconds < now; }),
              all.end());
    while (all.size() > kMostRememberedPrinters)
        all.erase(std::min_element(all.begin(), all.end(),
                                   [](const RememberedPrinter &a, const RememberedPrinter &b) {
                                       return a.lastSeen < b.lastSeen;
                                   }));
    if (all.size() == before)
        return false;
    Reindex();
    return true;
}

// Remembers the devices that answered now; true when what is remembered
// changed enough to be written. A device whose fields the file cannot hold
// is listed, but not remembered.
bool Remember(const std::vector<NetFound> &answered, long long now)
{
    bool changed = false;
    for (const NetFound &d : answered) {
        const RememberedPrinter seen =
            TamrikRememberedPrinter(d.record.ipaddress, d.objectId, d.record.serial, now);
        std::string why;
        if (!TamrikPrinterFitsCache(seen, &why)) {
            DBG_INFO("%s is not remembered: %s\n", seen.address.c_str(), why.c_str());
            continue;
        }
        RememberedPrinter *known = FindRemembered(seen.address);
        if (known == nullptr) {
            AddRemembered(seen);
            changed = true;
            continue;
        }
        if (known->objectId != seen.objectId || known->serial != seen.serial ||
            known->lastSeen + kRefreshSeconds <= now)
            changed = true;
        *known = seen;
    }
    return Forget(now) || changed;
}

void SaveRemembered(const std::string &path)
{
    std::string why;
    if (TamrikWritePrinterCache(path, *gRemembered, &why))
        DBG_INFO("printer cache %s: %zu printer(s) written\n", path.c_str(), gRemembered->size());
    else
        DBG_INFO("printer cache not written: %s\n", why.c_str());
}

// The devices that answered join what is remembered, and the file when that
// changed (or when the file was not to be trusted).
void RememberAndSave(const std::string &path, const std::vector<NetFound> &answered, bool rewrite)
{
    if (Remember(answered, Now()) || rewrite) {
        if (!path.empty())
            SaveRemembered(path);
    }
}

// --- one listing ------------------------------------------------------------------

// The remembered printers and the configured ones that are not among them,
// each asked for as long as a unicast query lasts: a remembered printer
// that answers late is still listed.
std::vector<NetQuery> Queries()
{
    std::vector<NetQuery> queries;
    const NetQueryTiming remembered = {gTimes.rememberedMs, gTimes.rememberedResendMs};
    for (const RememberedPrinter &p : *gRemembered)
        queries.push_back(NetQuery{p.address, remembered});
    for (const std::string &address : tamrik::ConfiguredDevices())
        if (FindRemembered(address) == nullptr)
            queries.push_back(NetQuery{address, kNetQueryTiming});
    return queries;
}

bool IsConfiguredOnly(const std::string &address)
{
    const std::vector<std::string> &lines = tamrik::ConfiguredDevices();
    return std::find(lines.begin(), lines.end(), address) != lines.end() &&
           FindRemembered(address) == nullptr;
}

// The network printers of a listing: the remembered ones that answered,
// by unicast or to the broadcast, in the order of what is remembered; then
// the broadcast's other finds. The configured printers that answered and
// are not among them go to *configured, in the order of the device lines.
std::vector<NetFound> NetworkPrinters(const std::vector<NetFound> &answers,
                                      const std::vector<NetFound> &heard,
                                      std::vector<NetFound> *configured)
{
    std::unordered_map<std::string, const NetFound *> byAddress;
    for (const NetFound &d : answers)
        byAddress.emplace(d.record.ipaddress, &d);
    for (const NetFound &d : heard)
        byAddress.emplace(d.record.ipaddress, &d);
    std::vector<NetFound> network;
    std::unordered_set<std::string> listed;
    for (const RememberedPrinter &p : *gRemembered) {
        const auto at = byAddress.find(p.address);
        if (at != byAddress.end() && listed.insert(p.address).second)
            network.push_back(*at->second);
    }
    for (const NetFound &d : heard)
        if (listed.insert(d.record.ipaddress).second)
            network.push_back(d);
    for (const NetFound &d : answers)
        if (IsConfiguredOnly(d.record.ipaddress) && listed.count(d.record.ipaddress) == 0)
            configured->push_back(d);
    return network;
}

// When nothing from the network has answered, the listing waits for the
// broadcast until its answers have stopped coming (or runs one itself when
// none could be started).
void WaitForTheBroadcast(Clock::time_point deadline, std::vector<NetFound> *heard)
{
    DBG_INFO("no remembered or configured printer answered: waiting for the broadcast\n");
    if (gBackground != nullptr) {
        gBackground->broadcast.WaitQuiet(gTimes.quietMs, deadline);
        return;
    }
    NetBroadcast now(0);
    if (now.Open()) {
        now.Run();
        *heard = now.Found();
    }
}

void ReportConfigured(const std::vector<NetFound> &network)
{
    for (const std::string &address : tamrik::ConfiguredDevices())
        if (Contains(network, address))
            DBG_INFO("configured device %s is listed with the network printers\n", address.c_str());
}

// A broadcast that has ended hands over its finds: they are remembered, and
// so asked by this listing; true when that changed what is remembered. One
// of a parent process is forgotten.
bool TakeEndedBroadcast()
{
    std::vector<NetFound> late;
    if (gBackground != nullptr &&
        (gBackground->owner != getpid() || gBackground->broadcast.Ended()))
        EndBroadcast(false, &late);
    return !late.empty() && Remember(late, Now());
}

// Whether a printer that this listing asks by unicast answered, one way or
// the other.
bool AnyKnownAnswered(const std::vector<NetFound> &answers, const std::vector<NetFound> &heard)
{
    const std::vector<std::string> &lines = tamrik::ConfiguredDevices();
    return !answers.empty() || std::any_of(heard.begin(), heard.end(), [&](const NetFound &d) {
        const std::string address = d.record.ipaddress;
        return FindRemembered(address) != nullptr ||
               std::find(lines.begin(), lines.end(), address) != lines.end();
    });
}

// The records of the listing, USB first, made the registry.
int Install(const DiscoveryList &usb, int usb_count, const std::vector<NetFound> &network,
            const std::vector<NetFound> &configured, const VELKOR_Scanner **device_list)
{
    std::vector<VELKOR_Scanner> net_records, configured_records;
    for (const NetFound &d : network)
        net_records.push_back(d.record);
    for (const NetFound &d : configured)
        configured_records.push_back(d.record);
    const tamrik::RegistryRun runs[] = {
        {usb.records, usb_count, tamrik::AnnounceUsb},
        {net_records.data(), static_cast<int>(net_records.size()), tamrik::AnnounceNet},
        {configured_records.data(), static_cast<int>(configured_records.size()),
         tamrik::AnnounceConfigured},
    };
    int count = 0;
    const VELKOR_Scanner *list = &kNoDevices;
    if (tamrik::InstallRegistry(runs, std::size(runs)))
        list = tamrik::CurrentRegistry(&count);
    *device_list = list;
    return count;
}

int Stopped(const VELKOR_Scanner **device_list)
{
    DBG_INFO("the listing ends: the backend is ending\n");
    *device_list = &kNoDevices;
    return 0;
}

int ListQuickly(const VELKOR_Scanner **device_list)
{
    DBG_INFO("Run into Scanner_get_devices\n");
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(gTimes.mostMs);
    const std::string path = TamrikPrinterCachePath();
    bool rewrite = false;
    if (!path.empty())
        LoadRemembered(path, &rewrite);
    rewrite = TakeEndedBroadcast() || rewrite;
    if (gBackground == nullptr)
        StartBroadcast();

    DiscoveryList usb;
    const int usb_count = USB_FindScanner(&usb.records);
    DBG_INFO("Found USB scanner %d\n", usb_count);

    Heard heard_now(gBackground != nullptr ? &gBackground->broadcast : nullptr);
    NetQueryWatch watch;
    watch.answeredElsewhere = [&heard_now](const std::string &a) { return heard_now.Has(a); };
    watch.stopFd = StopFd();
    std::vector<NetFound> answers, heard, configured;
    Net_QueryScanners(Queries(), &answers, &watch);
    if (gStopping)
        return Stopped(device_list);
    if (gBackground != nullptr) {
        gBackground->broadcast.WaitAfterFirstCopy(gTimes.broadcastAnswersMs, deadline);
        TakeFinds(*gBackground, &heard);
    }
    // Nothing remembered or configured answered: a first listing on a new
    // machine, or printers that moved. The broadcast is then the only
    // source, and the listing waits until its answers have stopped coming;
    // it goes on in the background for late ones.
    if (!AnyKnownAnswered(answers, heard))
        WaitForTheBroadcast(deadline, &heard);
    if (gStopping)
        return Stopped(device_list);
    if (gBackground != nullptr)
        TakeFinds(*gBackground, &heard);

    const std::vector<NetFound> network = NetworkPrinters(answers, heard, &configured);
    DBG_INFO("Found Net scanner %zu\n", network.size());
    ReportConfigured(network);
    DBG_INFO("Found configured scanner %zu\n", configured.size());
    RememberAndSave(path, network, rewrite);
    return Install(usb, usb_count, network, configured, device_list);
}

// Makes a listing that runs now end at once, and the ones after it until
// the stop is cleared.
void RaiseStop()
{
    gStopping = true;
    Raise(gStopFd);
    std::lock_guard<std::mutex> lock(*gBackgroundLock);
    if (gBackground != nullptr && gBackground->owner == getpid())
        gBackground->broadcast.Stop();
}

// Under gListing, at the end.
void ClearStop()
{
    const int fd = gStopFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    gStopping = false;
}

} // namespace

namespace tamrik
{

int ListDevices(const VELKOR_Scanner **device_list)
{
    const VELKOR_Scanner *unused = nullptr;
    const VELKOR_Scanner **out = device_list != nullptr ? device_list : &unused;
    std::lock_guard<std::mutex> listing(*gListing);
    if (!ListingCacheOn())
        return Drv_get_devices(out);
    try {
        return ListQuickly(out);
    } catch (const std::bad_alloc &) {
        *out = &kNoDevices;
        return 0;
    }
}

void EndListings()
{
    RaiseStop();
    std::lock_guard<std::mutex> listing(*gListing);
    try {
        std::vector<NetFound> heard;
        EndBroadcast(true, &heard);
        const std::string path = TamrikPrinterCachePath();
        if (!heard.empty() && ListingCacheOn() && !path.empty()) {
            bool rewrite = false;
            LoadRemembered(path, &rewrite);
            RememberAndSave(path, heard, rewrite);
        }
    } catch (const std::bad_alloc &) {
        // What the broadcast found last is not remembered; nothing else is lost.
    }
    gRemembered->clear();
    gRememberedAt->clear();
    gTimes = ListingTimes();
    ClearStop();
}

void SetListingTimes(const ListingTimes &times)
{
    gTimes = times;
}

bool BroadcastRunning()
{
    std::lock_guard<std::mutex> lock(*gBackgroundLock);
    return gBackground != nullptr && gBackground->owner == getpid() &&
           !gBackground->broadcast.Ended();
}

} // namespace tamrik
