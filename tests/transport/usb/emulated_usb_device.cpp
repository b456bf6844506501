/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// usbdevfs emulation on top of umockdev's UMockdevIoctlBase ("handle-ioctl").
//
// What libusb 1.0.26 (Linux backend, udev build) needs:
//   * enumeration: libudev lists /sys/bus/usb/devices/* with DEVTYPE=usb_device and
//     a devnode; libusb then reads the sysfs attributes busnum, devnum, speed,
//     descriptors (device + config descriptors, bus endian) and bConfigurationValue.
//     statfs("/sys") must say SYSFS_MAGIC: umockdev's preload fakes that.
//   * I/O: open("/dev/bus/usb/BBB/DDD") + ioctl(): GET_CAPABILITIES, CLAIMINTERFACE,
//     SUBMITURB, REAPURBNDELAY, DISCARDURB, ... which umockdev forwards to this
//     handler (worker thread) over a unix socket, copying client memory on demand.
//   * libusb waits in poll(POLLOUT) on the usbfs fd until an URB can be reaped.
//     The emulated node is a regular file, for which poll() never blocks, so
//     libusb would spin on REAPURBNDELAY. This file therefore interposes poll()
//     (it must be linked into the test executable): an emulated usbfs fd is
//     swapped for a per-device eventfd that is readable while a finished URB
//     waits, and POLLERR|POLLHUP are reported after unplug(), as real usbfs does.
//     Fallback if the interposer is not in effect: a repeated empty reap is
//     "parked" for up to USBEMU_PARK_MS before EAGAIN (woken early on completion).
// open() is defined below; glibc's fortified headers would make it an inline
// wrapper of their own.
#undef _FORTIFY_SOURCE
#include "tests/transport/usb/emulated_usb_device.h"

#include <umockdev.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace usbemu
{

namespace
{

// Sent back unchanged by GET_CAPABILITIES. The reap-after-disconnect bit is a promise that
// handle_ioctl keeps by trying deliver() before it looks at gone, so URBs killed by an unplug can
// still be collected.
constexpr uint32_t kCaps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
#ifndef USBEMU_PARK_MS
#define USBEMU_PARK_MS 1 // 0: answer an empty reap with EAGAIN at once (busy loop)
#endif
// A value of 0 switches parking off: handle_ioctl then answers each empty reap with EAGAIN.
constexpr guint kParkMs = USBEMU_PARK_MS;

// Low byte first, the order of USB descriptors: 0x1234 is appended as 34 12.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}
// The inverse of put16, for the setup packet fields: bytes 08 01 give 0x0108. The caller must have
// checked that two bytes are there.
uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// Two upper-case digits per byte and no separators, the form the "H: descriptors=" line of the
// device record is given in.
std::string hex(const Bytes &b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

struct GObj { // owns one GObject reference
    gpointer p = nullptr;
    GObj() = default;
    // Takes over the caller's reference and adds none, so a borrowed object needs g_object_ref
    // first, as submit() does for the client.
    explicit GObj(gpointer o) : p(o) {}
    GObj(GObj &&o) noexcept : p(o.p)
    {
        // Without this both objects would drop the same reference.
        o.p = nullptr;
    }
    GObj &operator=(GObj &&o) noexcept
    {
        // The old reference moves into the source object and is released when that one is
        // destroyed, so nothing leaks and moving an object onto itself does no harm.
        std::swap(p, o.p);
        return *this;
    }
    ~GObj()
    {
        if (p)
            g_object_unref(p);
    }
    UMockdevIoctlData *data() const
    {
        return static_cast<UMockdevIoctlData *>(p);
    }
};

// One transfer from SUBMITURB to its reap. submit() creates it, it waits in pending if it is an IN
// transfer without data, moves to done through finish(), and ends in deliver(). The references
// keep the client and its resolved memory usable until the result is written there.
struct Urb {
    GObj client, urbd, bufd; // bufd: resolved transfer buffer (null if length 0)
    // The handle by which DISCARDURB names a URB, since that ioctl passes only the pointer.
    gulong addr = 0;         // client address of struct usbdevfs_urb
    uint8_t type = 0, ep = 0;
    int length = 0;
    int status = 0, actual = 0; // result, written back at reap time
    Bytes result;               // IN data, copied to buffer + result_off at reap time
    // 8 for control transfers, whose buffer begins with the setup packet, and 0 for bulk and
    // interrupt.
    size_t result_off = 0;
    UMockdevIoctlClient *owner() const
    {
        return static_cast<UMockdevIoctlClient *>(client.p);
    }
};
using UrbPtr = std::unique_ptr<Urb>;

} // namespace

// The state behind EmulatedUsbDevice, held by shared_ptr because signal closures, park timers and
// a running poll() can outlast the public object. All that changes after construction is guarded
// by mu, except hangup, which poll() reads without the lock.
struct EmulatedUsbDevice::Impl : std::enable_shared_from_this<Impl> {
    DeviceSpec spec;
    Bytes dev_desc, cfg_desc;
    std::string syspath, devnode;
    UMockdevTestbed *tb = nullptr;
    UMockdevIoctlBase *handler = nullptr;

    mutable std::recursive_mutex mu; // hooks may call queue_in() re-entrantly
    BulkOutHook bulk_hook;
    ControlHook ctrl_hook;
    std::deque<UrbPtr> pending, done; // pending: IN URBs waiting for device data
    // Per endpoint, the chunks given to queue_in() and not yet taken by a URB. Their boundaries
    // matter: one URB never gets bytes of two chunks.
    std::map<uint8_t, std::deque<Bytes>> in_data;
    std::set<uint8_t> halted;
    std::vector<std::string> driver;                   // bound kernel driver per interface
    // Bit i stands for interface i, which is why the constructor accepts no more than 32
    // interfaces.
    std::map<UMockdevIoctlClient *, uint32_t> claims;  // per open fd, bit mask
    std::map<UMockdevIoctlClient *, gulong> clients;   // notify::connected handler ids
    std::map<UMockdevIoctlClient *, GSource *> parked; // clients blocked in an empty reap
    std::set<UMockdevIoctlClient *> reaped_empty;      // last reap of this client found nothing
    // gone means unplugged, with finished URBs still reapable; dead means the public object is
    // being destroyed. Either one makes the other ioctls fail with ENODEV.
    bool gone = false, dead = false;
    int evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // readable <=> URB to reap (see poll())
    bool ev_set = false;
    std::atomic<bool> hangup{false};
    // Set only if the constructor entered the node in g_reg, so the destructor knows whether there
    // is an entry to remove and a count to lower.
    std::optional<std::pair<dev_t, ino_t>> reg_key;

    ~Impl()
    {
        if (handler)
            g_object_unref(handler);
        // Closed here and not in ~EmulatedUsbDevice, because a poll() in progress holds a
        // reference to Impl and may still be waiting on this descriptor.
        close(evfd);
    }
    void update_ready()
    { // keep evfd level-triggered: readable iff done is non-empty or gone
        // Needs mu, and must run after each change to done or gone. ev_set mirrors the eventfd, so
        // its counter is only ever 0 or 1 and a single read empties it: two URBs finishing in a
        // row cause one write, and only reaping the second causes the read.
        const bool want = !done.empty() || gone;
        uint64_t v = 1;
        if (want && !ev_set)
            ev_set = write(evfd, &v, sizeof v) == sizeof v;
        else if (!want && ev_set)
            ev_set = !(read(evfd, &v, sizeof v) == sizeof v);
    }

    void build_descriptors();
    gboolean handle_ioctl(UMockdevIoctlClient *c);
    void client_connected(UMockdevIoctlClient *c);
    void client_gone(UMockdevIoctlClient *c);
    bool submit(UMockdevIoctlClient *c, UMockdevIoctlData *arg, int *err);
    void control(Urb &u, int *err);
    std::optional<Bytes> standard_request(const ControlSetup &s);
    bool deliver(UMockdevIoctlClient *c);
    void finish(UrbPtr u);
    void match_in(uint8_t ep);
    void park(UMockdevIoctlClient *c);
    void park_fired(UMockdevIoctlClient *c);
    int iface_of(uint8_t ep) const;
    bool claim(UMockdevIoctlClient *c, unsigned iface, int *err);
};

namespace
{

using ImplRef = std::shared_ptr<EmulatedUsbDevice::Impl>;
// Run by GLib when a closure goes away; it drops the reference to Impl that was allocated for that
// one signal connection.
void free_ref(gpointer p, GClosure *)
{
    delete static_cast<ImplRef *>(p);
}

gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer p)
{
    // A copy of the reference, so Impl lives through the call even if the handler is disconnected
    // meanwhile.
    ImplRef impl = *static_cast<ImplRef *>(p);
    return impl->handle_ioctl(c);
}
void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer p)
{
    (*static_cast<ImplRef *>(p))->client_connected(c);
}
void on_client_notify(UMockdevIoctlClient *c, GParamSpec *, gpointer p)
{
    // The signal tells of a change of the property, not of its direction; only the change to
    // disconnected matters here.
    if (!umockdev_ioctl_client_get_connected(c)) {
        // The local copy is needed because client_gone() disconnects the very handler whose
        // closure owns the reference at p.
        ImplRef impl = *static_cast<ImplRef *>(p);
        impl->client_gone(c);
    }
}

// Owned by the timeout source and deleted through free_park when the source is. The client pointer
// holds no reference: client_gone() destroys the source before it lets go of the client.
struct ParkCtx {
    ImplRef impl;
    UMockdevIoctlClient *client;
};
gboolean on_park_timeout(gpointer p)
{
    auto *pc = static_cast<ParkCtx *>(p);
    pc->impl->park_fired(pc->client);
    // The timer fires once. park_fired() has already dropped the reference kept in parked, and
    // this return detaches the source from its context.
    return G_SOURCE_REMOVE;
}
void free_park(gpointer p)
{
    delete static_cast<ParkCtx *>(p);
}

void complete(UMockdevIoctlClient *c, long res, int err)
{
    umockdev_ioctl_client_complete(c, res, err);
}

} // namespace

// Builds the bytes that both the sysfs descriptors file and GET_DESCRIPTOR serve, so the two views
// agree. The interface part comes first because the configuration header must state the total
// length.
void EmulatedUsbDevice::Impl::build_descriptors()
{
    const uint8_t nif = uint8_t(spec.interfaces.size());
    // These 8 bytes, the three 16-bit ids and the last four bytes make up the 18 announced in the
    // first one.
    dev_desc = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(dev_desc, spec.vid);
    put16(dev_desc, spec.pid);
    put16(dev_desc, spec.bcd_device);
    // String indexes 1, 2 and 3 are the ones standard_request() maps to manufacturer, product and
    // serial. Index 0 says there is no serial, and sysfs then gets no serial attribute either.
    dev_desc.insert(dev_desc.end(), {1, 2, uint8_t(spec.serial.empty() ? 0 : 3), 1});

    Bytes body;
    for (uint8_t i = 0; i < nif; ++i) {
        const Interface &itf = spec.interfaces[i];
        auto setting = [&](uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto,
                           const std::vector<Endpoint> &eps) {
            body.insert(body.end(), {9, 4, i, alt, uint8_t(eps.size()), cls, sub, proto, 0});
            for (const Endpoint &ep : eps) {
                body.insert(body.end(), {7, 5, ep.address, ep.attributes});
                put16(body, ep.max_packet);
                body.push_back(ep.interval);
            }
        };
        // The interface's own fields are setting 0 and alternates[0] becomes setting 1, so the
        // highest valid setting number equals alternates.size(). SETINTERFACE relies on this.
        setting(0, itf.cls, itf.subclass, itf.protocol, itf.endpoints);
        for (size_t a = 0; a < itf.alternates.size(); ++a) {
            const AltSetting &alt = itf.alternates[a];
            setting(uint8_t(a + 1), alt.cls, alt.subclass, alt.protocol, alt.endpoints);
        }
    }
    cfg_desc = {9, 2};
    // The header's own 9 bytes count too: one interface with two endpoints has a body of 9 + 7 + 7
    // = 23 bytes, so the total is 32.
    put16(cfg_desc, uint16_t(9 + body.size()));
    // nif counts interfaces, not settings: alternates lengthen the body but leave this number
    // alone.
    cfg_desc.insert(cfg_desc.end(), {nif, 1, 0, 0xC0, 50});
    cfg_desc.insert(cfg_desc.end(), body.begin(), body.end());
}

// Looks through every setting and not just a selected one, since SETINTERFACE records no choice.
// The first interface that has the address wins, and -1 means that none has.
int EmulatedUsbDevice::Impl::iface_of(uint8_t ep) const
{
    for (size_t i = 0; i < spec.interfaces.size(); ++i) {
        for (const Endpoint &e : spec.interfaces[i].endpoints)
            if (e.address == ep)
                return int(i);
        for (const AltSetting &alt : spec.interfaces[i].alternates)
            for (const Endpoint &e : alt.endpoints)
                if (e.address == ep)
                    return int(i);
    }
    return -1;
}

// On failure sets *err and leaves the claims as they were. A client may claim the same interface
// twice, as its own bit is no conflict. Call with mu held.
bool EmulatedUsbDevice::Impl::claim(UMockdevIoctlClient *c, unsigned iface, int *err)
{
    // Also keeps the shifts below within 32 bits, as the constructor caps the number of
    // interfaces.
    if (iface >= spec.interfaces.size()) {
        *err = ENOENT;
        return false;
    }
    for (auto &[other, mask] : claims)
        if (other != c && (mask & (1u << iface))) {
            *err = EBUSY;
            return false;
        }
    // A bound kernel driver blocks the claim until DISCONNECT or DISCONNECT_CLAIM has cleared its
    // name.
    if (!driver[iface].empty()) {
        *err = EBUSY;
        return false;
    } // kernel driver owns it
    claims[c] |= 1u << iface;
    return true;
}

void EmulatedUsbDevice::Impl::client_connected(UMockdevIoctlClient *c)
{
    std::lock_guard<std::recursive_mutex> lk(mu);
    // Without this a client arriving during destruction would be added to clients after the
    // destructor had emptied it, and nobody would drop its reference.
    if (dead)
        return;
    // This reference keeps the pointer valid as a map key. client_gone() or the destructor gives
    // it back.
    g_object_ref(c);
    clients[c] = g_signal_connect_data(c, "notify::connected", G_CALLBACK(on_client_notify),
                                       new ImplRef(shared_from_this()), free_ref, GConnectFlags(0));
}

// The fd was closed: the kernel would kill its URBs and release its claims.
void EmulatedUsbDevice::Impl::client_gone(UMockdevIoctlClient *c)
{
    std::lock_guard<std::recursive_mutex> lk(mu);
    auto mine = [c](const UrbPtr &u) { return u->owner() == c; };
    pending.erase(std::remove_if(pending.begin(), pending.end(), mine), pending.end());
    done.erase(std::remove_if(done.begin(), done.end(), mine), done.end());
    claims.erase(c);
    reaped_empty.erase(c);
    // Has to follow the removal from done: if the closed fd owned the last finished URB, the
    // eventfd must stop being readable. After an unplug it stays readable regardless.
    update_ready();
    if (auto it = parked.find(c); it != parked.end()) {
        // Destroying the source keeps the timeout from completing an ioctl of a client that is no
        // longer there. The unref then drops the reference park() stored.
        g_source_destroy(it->second);
        g_source_unref(it->second);
        parked.erase(it);
    }
    // Last, since the unref may free c, which is the key of all the lookups above.
    if (auto it = clients.find(c); it != clients.end()) {
        g_signal_handler_disconnect(c, it->second);
        clients.erase(it);
        g_object_unref(c);
    }
}

// Make a finished URB reapable and wake its client if it is parked in a reap.
void EmulatedUsbDevice::Impl::finish(UrbPtr u)
{
    // Ready time 0 makes the timer due at once, so park_fired() runs in the worker's loop and
    // delivers the URB. It takes mu first and therefore sees the URB added below. The lookup must
    // come before the move, as it reads the owner from u.
    if (auto it = parked.find(u->owner()); it != parked.end())
        g_source_set_ready_time(it->second, 0);
    done.push_back(std::move(u));
    update_ready();
}

// Pairs queued data with waiting IN URBs, both in arrival order. A 10-byte chunk met by URBs of 4,
// 4 and 512 bytes fills them with 4, 4 and 2. Chunks of 3 and 5 bytes need two URBs however large
// the first is, which gives the host a short transfer at each chunk end. An empty chunk completes
// one URB with 0 bytes.
void EmulatedUsbDevice::Impl::match_in(uint8_t ep)
{
    auto &q = in_data[ep];
    while (!q.empty()) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [ep](const UrbPtr &u) { return u->ep == ep; });
        // Data without a taker stays queued for the next submit(). Each pass removes one pending
        // URB, so the loop ends.
        if (it == pending.end())
            return;
        UrbPtr u = std::move(*it);
        pending.erase(it);
        Bytes &chunk = q.front();
        size_t n = std::min(chunk.size(), size_t(u->length));
        u->result.assign(chunk.begin(), chunk.begin() + n);
        u->actual = int(n);
        if (n < chunk.size())
            chunk.erase(chunk.begin(), chunk.begin() + n); // rest -> next URB
        else
            q.pop_front();
        finish(std::move(u));
    }
}

// Write the first finished URB of this client back into its memory
// (status, actual_length, IN data) and return its address from REAPURB.
bool EmulatedUsbDevice::Impl::deliver(UMockdevIoctlClient *c)
{
    // done holds the URBs of all clients; the first match is the oldest of this one, so each fd
    // reaps in completion order.
    auto it =
        std::find_if(done.begin(), done.end(), [c](const UrbPtr &u) { return u->owner() == c; });
    if (it == done.end())
        return false;
    UrbPtr u = std::move(*it);
    done.erase(it);
    update_ready();

    auto *k = reinterpret_cast<struct usbdevfs_urb *>(u->urbd.data()->data);
    k->status = u->status;
    k->actual_length = u->actual;
    // The copy fits: match_in() limits the result to the URB's length, and control() to wLength,
    // which it has checked against length - 8. OUT transfers have no result, so their buffer stays
    // as the client left it.
    if (!u->result.empty() && u->bufd.p)
        memcpy(u->bufd.data()->data + u->result_off, u->result.data(), u->result.size());

    GError *e = nullptr;
    // The argument of a reap is the address of a pointer variable in the client. That slot is
    // resolved here and made to point at the URB, which is how the client learns which transfer
    // finished.
    GObj ptr(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(void *), &e));
    if (!ptr.p) {
        g_clear_error(&e);
        complete(c, -1, EFAULT);
        return true;
    }
    umockdev_ioctl_data_set_ptr(ptr.data(), 0, u->urbd.data());
    complete(c, 0, 0);
    return true;
}

// Leaves the ioctl unanswered, so the client stays blocked until park_fired() completes it. Must
// run on the worker thread, because the timer is attached to the calling thread's default context.
void EmulatedUsbDevice::Impl::park(UMockdevIoctlClient *c)
{
    GSource *src = g_timeout_source_new(kParkMs);
    g_source_set_callback(src, on_park_timeout, new ParkCtx{shared_from_this(), c}, free_park);
    parked[c] = src;                                           // keeps our reference
    g_source_attach(src, g_main_context_get_thread_default()); // umockdev worker context
}

void EmulatedUsbDevice::Impl::park_fired(UMockdevIoctlClient *c)
{
    std::lock_guard<std::recursive_mutex> lk(mu);
    auto it = parked.find(c);
    // client_gone() or the destructor took the entry first, and the ioctl is no longer this
    // timer's to answer.
    if (it == parked.end())
        return;
    g_source_unref(it->second);
    parked.erase(it);
    // A URB that finished in time is delivered even after an unplug; the error goes out only when
    // nothing is left to reap.
    if (!deliver(c))
        complete(c, -1, (gone || dead) ? ENODEV : EAGAIN);
}

// Answers requests of the standard type from the spec. nullopt becomes a stall (EPIPE) in
// control(), while empty Bytes mean success without data.
std::optional<Bytes> EmulatedUsbDevice::Impl::standard_request(const ControlSetup &s)
{
    const bool in = s.bmRequestType & 0x80;
    switch (s.bRequest) {
    case 0x06: { // GET_DESCRIPTOR
        if (!in)
            return std::nullopt;
        const uint8_t type = s.wValue >> 8, idx = s.wValue & 0xff;
        if (type == 1)
            return dev_desc;
        if (type == 2 && idx == 0)
            return cfg_desc;
        if (type != 3)
            return std::nullopt;
        if (idx == 0)
            return Bytes{4, 3, 0x09, 0x04}; // LANGID en-US
        const std::string *str = idx == 1   ? &spec.manufacturer
                                 : idx == 2 ? &spec.product
                                 : idx == 3 ? &spec.serial
                                            : nullptr;
        // A string the spec leaves empty stalls instead of giving an empty descriptor.
        if (!str || str->empty())
            return std::nullopt;
        // Two header bytes, then each character as a 16-bit unit: "AB" gives 06 03 41 00 42 00.
        Bytes b{uint8_t(2 + 2 * str->size()), 3};
        for (char ch : *str)
            put16(b, uint8_t(ch));
        return b;
    }
    case 0x00:
        return in ? std::optional<Bytes>(Bytes{0, 0}) : std::nullopt; // GET_STATUS
    case 0x08:
        return in ? std::optional<Bytes>(Bytes{1}) : std::nullopt; // GET_CONFIGURATION
    case 0x0A:
        // Setting 0 whatever was selected before, as SET_INTERFACE is accepted without being
        // recorded.
        return in ? std::optional<Bytes>(Bytes{0}) : std::nullopt; // GET_INTERFACE
    case 0x01: // CLEAR_FEATURE (ENDPOINT_HALT on an endpoint)
        // The low five bits equal to 2 mean the recipient is an endpoint, named by wIndex: with
        // wIndex 0x0081 the halt of IN endpoint 0x81 ends. Other features are acknowledged without
        // effect.
        if ((s.bmRequestType & 0x1f) == 2 && s.wValue == 0)
            halted.erase(uint8_t(s.wIndex));
        return Bytes{};
    case 0x03:
    case 0x09:
    case 0x0B: // SET_FEATURE, SET_CONFIGURATION, SET_INTERFACE
        return in ? std::nullopt : std::optional<Bytes>(Bytes{});
    default:
        return std::nullopt;
    }
}

// Fails in two ways. *err makes the SUBMITURB ioctl itself fail and no URB is queued; a status of
// -EPIPE lets the submission succeed, and the client meets the stall when it reaps.
void EmulatedUsbDevice::Impl::control(Urb &u, int *err)
{
    if (u.length < 8) {
        *err = EINVAL;
        return;
    }
    const uint8_t *buf = u.bufd.data()->data;
    ControlSetup s{buf[0], buf[1], get16(buf + 2), get16(buf + 4), get16(buf + 6)};
    // The buffer must hold the 8 setup bytes plus wLength: a length of 72 allows a wLength of up
    // to 64.
    if (s.wLength > u.length - 8) {
        *err = EINVAL;
        return;
    }
    const bool in = s.bmRequestType & 0x80;
    Bytes out;
    if (!in)
        out.assign(buf + 8, buf + 8 + s.wLength);

    std::optional<Bytes> r;
    // These two bits are the request type. Zero is standard and is answered here; class and vendor
    // requests go to the hook, and without a hook they stall.
    if ((s.bmRequestType & 0x60) == 0)
        r = standard_request(s);
    else if (ctrl_hook)
        r = ctrl_hook(s, out);

    if (!r) {
        u.status = -EPIPE;
        return;
    }
    if (in) {
        // The host gets no more than it asked for: with wLength 9 a 32-byte configuration
        // descriptor is cut to its header, from which the host reads the full length. The actual
        // count leaves out the setup packet.
        size_t n = std::min(r->size(), size_t(s.wLength));
        u.result.assign(r->begin(), r->begin() + n);
        u.result_off = 8;
        u.actual = int(n);
    } else {
        u.actual = s.wLength;
    }
}

// Takes the URB over and either queues it and returns true, or sets *err and returns false with
// nothing queued. A stall is no failure here: the URB is queued with its status. Runs with mu
// held, and so do the hooks it calls.
bool EmulatedUsbDevice::Impl::submit(UMockdevIoctlClient *c, UMockdevIoctlData *arg, int *err)
{
    GError *e = nullptr;
    auto u = std::make_unique<Urb>();
    u->urbd = GObj(umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), &e));
    if (!u->urbd.p) {
        g_clear_error(&e);
        *err = EFAULT;
        return false;
    }
    auto *k = reinterpret_cast<struct usbdevfs_urb *>(u->urbd.data()->data);
    u->addr = u->urbd.data()->client_addr;
    u->type = k->type;
    u->ep = k->endpoint;
    u->length = k->buffer_length;
    if (u->length < 0) {
        *err = EINVAL;
        return false;
    }
    if (u->length > 0) {
        // Follows the buffer pointer inside the URB to fetch the client's memory. With length 0
        // this is skipped and bufd stays null, which later code has to test for.
        u->bufd = GObj(umockdev_ioctl_data_resolve(
            u->urbd.data(), offsetof(struct usbdevfs_urb, buffer), size_t(u->length), &e));
        if (!u->bufd.p) {
            g_clear_error(&e);
            *err = EFAULT;
            return false;
        }
    }
    // GObj releases what it holds, so the borrowed client needs a reference of its own.
    u->client = GObj(g_object_ref(c));

    // Before the endpoint lookup and the claim check, because the control endpoint belongs to no
    // interface and needs no claim.
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        control(*u, err);
        if (*err)
            return false;
        finish(std::move(u));
        return true;
    }
    if (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_INTERRUPT) {
        *err = EINVAL;
        return false;
    }
    const int iface = iface_of(u->ep);
    if (iface < 0) {
        *err = ENOENT;
        return false;
    }                                                                    // no such endpoint
    // Fails with EBUSY if another fd holds the interface or a kernel driver is bound to it.
    if (!(claims[c] & (1u << iface)) && !claim(c, unsigned(iface), err)) // usbfs auto-claims
        return false;

    // A halted endpoint fails transfers of both directions through the URB status. OUT data sent
    // to it never reaches the bulk hook.
    if (halted.count(u->ep)) {
        u->status = -EPIPE;
        finish(std::move(u));
    } else if (u->ep & 0x80) {
        // Saved first, since the move leaves u empty.
        const uint8_t ep = u->ep;
        pending.push_back(std::move(u));
        match_in(ep);
    } else {
        Bytes data;
        // The data is copied out before finish() takes the URB away, as the hook runs after that.
        if (u->bufd.p)
            data.assign(u->bufd.data()->data, u->bufd.data()->data + u->length);
        u->actual = u->length;
        const uint8_t ep = u->ep;
        // With this order an answer that the hook queues for a waiting IN URB lands in done behind
        // the OUT transfer, so the client reaps the two in the order they happened.
        finish(std::move(u)); // OUT completes at once ...
        if (bulk_hook)
            bulk_hook(ep, data); // ... then the device model reacts
    }
    return true;
}

// Entry point for every ioctl on the node. Each path either completes the client once or parks it
// for park_fired() to complete. Reaps come first because they must work after an unplug;
// everything else is then refused with ENODEV.
gboolean EmulatedUsbDevice::Impl::handle_ioctl(UMockdevIoctlClient *c)
{
    std::lock_guard<std::recursive_mutex> lk(mu);
    const gulong req = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
    GError *e = nullptr;
    int err = 0;

    auto payload = [&](size_t len) -> GObj { // resolve the struct the argument points to
        GObj d(umockdev_ioctl_data_resolve(arg, 0, len, &e));
        if (!d.p) {
            g_clear_error(&e);
            err = EFAULT;
        }
        return d;
    };
    // Gives a reference into the resolved data, so assigning to it fills in the answer.
    auto u32 = [](const GObj &d) -> uint32_t & {
        return *reinterpret_cast<uint32_t *>(d.data()->data);
    };

    if (req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) {
        if (deliver(c)) {
            reaped_empty.erase(c);
            return TRUE;
        }
        // The first empty reap ends libusb's "reap until EAGAIN" loop: answer at
        // once. Only a repeated one means libusb is spinning (poll() did not block).
        const bool repeated = !reaped_empty.insert(c).second;
        if (gone || dead)
            complete(c, -1, ENODEV);
        else if (!repeated || kParkMs == 0)
            complete(c, -1, EAGAIN);
        else
            park(c);
        return TRUE;
    }
    if (gone || dead) {
        complete(c, -1, ENODEV);
        return TRUE;
    }

    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        GObj d = payload(sizeof(uint32_t));
        if (d.p)
            u32(d) = kCaps;
        break;
    }
    case USBDEVFS_SUBMITURB:
        submit(c, arg, &err);
        break;
    case USBDEVFS_DISCARDURB: { // arg is the URB pointer itself
        // Here the argument's data holds the pointer value itself, so it is compared with the
        // stored address and not resolved.
        const gulong addr = *reinterpret_cast<gulong *>(arg->data);
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const UrbPtr &u) { return u->addr == addr && u->owner() == c; });
        if (it == pending.end()) {
            err = EINVAL;
            break;
        } // already completed: libusb will reap it
        UrbPtr u = std::move(*it);
        pending.erase(it);
        // A discarded URB is not dropped: it goes through finish() with -ENOENT, and the client
        // still has to reap it.
        u->status = -ENOENT;
        finish(std::move(u));
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        GObj d = payload(sizeof(uint32_t));
        if (d.p)
            claim(c, u32(d), &err);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        GObj d = payload(sizeof(uint32_t));
        if (!d.p)
            break;
        if (!(claims[c] & (1u << (u32(d) & 31)))) {
            err = EINVAL;
            break;
        }
        claims[c] &= ~(1u << u32(d));
        break;
    }
    case USBDEVFS_GETDRIVER: {
        GObj d = payload(sizeof(struct usbdevfs_getdriver));
        if (!d.p)
            break;
        auto *g = reinterpret_cast<struct usbdevfs_getdriver *>(d.data()->data);
        if (g->interface >= spec.interfaces.size()) {
            err = EINVAL;
            break;
        }
        // A claim by any client hides the kernel driver's name behind "usbfs". ENODATA says that
        // neither a driver nor a client has the interface.
        std::string name = driver[g->interface];
        for (auto &[cl, mask] : claims)
            if (mask & (1u << g->interface))
                name = "usbfs";
        if (name.empty()) {
            err = ENODATA;
            break;
        }
        snprintf(g->driver, sizeof g->driver, "%s", name.c_str());
        break;
    }
    case USBDEVFS_IOCTL: { // only DISCONNECT / CONNECT of the kernel driver
        GObj d = payload(sizeof(struct usbdevfs_ioctl));
        if (!d.p)
            break;
        auto *io = reinterpret_cast<struct usbdevfs_ioctl *>(d.data()->data);
        if (io->ifno < 0 || size_t(io->ifno) >= spec.interfaces.size()) {
            err = EINVAL;
            break;
        }
        if (io->ioctl_code == int(USBDEVFS_DISCONNECT)) {
            if (driver[io->ifno].empty())
                err = ENODATA;
            else
                driver[io->ifno].clear();
        } else if (io->ioctl_code == int(USBDEVFS_CONNECT)) {
            // The driver comes back only if no client, the caller included, still claims the
            // interface. The name is taken from the spec, because DISCONNECT cleared the current
            // one.
            for (auto &[cl, mask] : claims)
                if (mask & (1u << io->ifno))
                    err = EBUSY;
            if (!err)
                driver[io->ifno] = spec.interfaces[io->ifno].kernel_driver;
        } else {
            err = ENOTTY;
        }
        break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        GObj d = payload(sizeof(struct usbdevfs_disconnect_claim));
        if (!d.p)
            break;
        auto *dc = reinterpret_cast<struct usbdevfs_disconnect_claim *>(d.data()->data);
        if (dc->interface >= spec.interfaces.size()) {
            err = EINVAL;
            break;
        }
        std::string &drv = driver[dc->interface];
        const bool named = drv == dc->driver;
        // Without flags any driver is detached; the two flags restrict this to the named driver or
        // to all but it. With "usblp" bound and an except-driver request naming "usbfs", usblp is
        // removed and the claim goes through. A driver left in place makes the claim fail with
        // EBUSY.
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER)       ? named
            : (dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) ? !named
                                                                    : true)
            drv.clear();
        claim(c, dc->interface, &err);
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        GObj d = payload(sizeof(struct usbdevfs_setinterface));
        if (!d.p)
            break;
        auto *si = reinterpret_cast<struct usbdevfs_setinterface *>(d.data()->data);
        // Equality is allowed since setting 0 is not among the alternates: with two of them, 0, 1
        // and 2 are valid. The choice is checked but not stored.
        if (si->interface >= spec.interfaces.size() ||
            si->altsetting > spec.interfaces[si->interface].alternates.size())
            err = EINVAL;
        break;
    }
    case USBDEVFS_CLEAR_HALT: {
        GObj d = payload(sizeof(uint32_t));
        if (d.p)
            halted.erase(uint8_t(u32(d)));
        break;
    }
    case USBDEVFS_CONNECTINFO: {
        GObj d = payload(sizeof(struct usbdevfs_connectinfo));
        if (d.p)
            reinterpret_cast<struct usbdevfs_connectinfo *>(d.data()->data)->devnum = spec.devnum;
        break;
    }
    // Acknowledged without effect: claims, halts and queued data stay as they are.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
        break;
    default:
        err = ENOTTY;
    }
    // The one answer for all cases of the switch, which therefore only set err and break.
    complete(c, err ? -1 : 0, err);
    return TRUE;
}

// ---------------------------------------------------------------------------
// poll() interposer: emulated usbfs fd -> the device's eventfd.

namespace
{
// Never destroyed: umockdev's worker threads may still poll() during exit.
std::mutex &g_reg_mu = *new std::mutex;
// Keyed by device and inode, because poll() gets a bare descriptor and has no path to compare. The
// weak_ptr keeps the registry from prolonging a device's life.
auto &g_reg = *new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<EmulatedUsbDevice::Impl>>;
// Lets poll() go straight to the real call while no device is registered, without fstat or the
// lock.
std::atomic<int> g_reg_count{0};

// Null for a descriptor that belongs to no emulated device, and also for a device whose last
// reference is just going away.
std::shared_ptr<EmulatedUsbDevice::Impl> emulated(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr; // usbfs nodes are regular files here
    std::lock_guard<std::mutex> lk(g_reg_mu);
    auto it = g_reg.find({st.st_dev, st.st_ino});
    return it == g_reg.end() ? nullptr : it->second.lock();
}
} // namespace

#ifndef USBEMU_NO_POLL_INTERPOSER // define it to test the parking fallback
// Swaps emulated descriptors for their eventfds in a copy of the array, waits with the real
// poll(), then translates the results back. The caller's fd and events fields are never altered.
extern "C" int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    using PollFn = int (*)(struct pollfd *, nfds_t, int);
    // RTLD_NEXT finds the next definition after this one; looking the name up in the ordinary way
    // would find this function again.
    static const PollFn real_poll = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    if (g_reg_count.load(std::memory_order_acquire) == 0)
        return real_poll(fds, nfds, timeout);

    std::vector<std::shared_ptr<EmulatedUsbDevice::Impl>> emu;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd < 0 || !(fds[i].events & POLLOUT))
            continue; // libusb asks POLLOUT on usbfs fds
        if (auto impl = emulated(fds[i].fd)) {
            // Sized only when the first emulated descriptor turns up, so an empty vector means
            // that the call can be passed on unchanged. The entries hold their devices, and with
            // them the eventfds, for the whole wait.
            emu.resize(nfds);
            emu[i] = std::move(impl);
        }
    }
    if (emu.empty())
        return real_poll(fds, nfds, timeout);

    std::vector<struct pollfd> mine(fds, fds + nfds);
    for (nfds_t i = 0; i < nfds; ++i)
        if (emu[i])
            mine[i] = {emu[i]->evfd, POLLIN, 0};
    const int r = real_poll(mine.data(), nfds, timeout);
    // On an error the caller's revents stay untouched, and errno is the one the real call set.
    if (r < 0)
        return r;
    int n = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        short rev = mine[i].revents;
        if (emu[i]) {
            // A readable eventfd means a URB can be reaped, which usbfs signals as writable. After
            // an unplug the eventfd stays readable, so the wait ends and a caller that asked for
            // POLLOUT gets POLLOUT, POLLERR and POLLHUP.
            rev = (rev & POLLIN) ? POLLOUT : 0;
            if (emu[i]->hangup.load())
                rev |= POLLERR | POLLHUP;
            rev &= short(fds[i].events | POLLERR | POLLHUP);
        }
        fds[i].revents = rev;
        // Counted anew, because the translation and the mask can change which entries are
        // non-zero.
        n += rev != 0;
    }
    return n;
}
#endif

// ---------------------------------------------------------------------------
// open() interposer: the node of a device that is not `readable` answers
// EACCES, as its mode would to a user the udev rules did not give it to;
// root, which the tests run as, would open it otherwise. libusb opens nodes
// by these two.
//
// A sanitizer's runtime opens files too, in the middle of a report (its
// symbolizer), where no instrumented code may run: what every open passes
// through (the test for a USB node, the call on) is left uninstrumented and
// touches nothing shared, and the functions it calls on are looked up at
// load, since a lookup then would allocate.

namespace
{
// Never destroyed, as the registry above.
std::mutex &g_denied_mu = *new std::mutex;
// A multiset, because devices in different testbeds can share a node path; each destructor then
// removes one entry and the others stay denied.
auto &g_denied = *new std::multiset<std::string>; // device nodes, /dev/bus/usb/BBB/DDD

using OpenFn = int (*)(const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
OpenFn g_real_open = nullptr;
Open2Fn g_real_open_2 = nullptr;

// Runs at load time. open() and __open_2() call it themselves if they are used earlier than that.
__attribute__((constructor)) void find_real_open()
{
    g_real_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    g_real_open_2 = reinterpret_cast<Open2Fn>(dlsym(RTLD_NEXT, "__open_2"));
}

__attribute__((no_sanitize("address", "thread", "undefined"))) bool is_usb_node(const char *path)
{
    static const char kNodes[] = "/dev/bus/usb/";
    if (path == nullptr)
        return false;
    // Compares the 13 characters without the terminator. A shorter path differs at its own
    // terminator and the loop stops there, so nothing past its end is read.
    for (size_t i = 0; i + 1 < sizeof kNodes; ++i)
        if (path[i] != kNodes[i])
            return false;
    return true;
}

bool denied_node(const char *path)
{
    std::lock_guard<std::mutex> lk(g_denied_mu);
    return g_denied.count(path) != 0;
}
} // namespace

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) int open(const char *path,
                                                                                   int flags, ...)
{
    mode_t mode = 0;
    // The third argument exists only if the flags can create a file; reading it otherwise would be
    // undefined.
    if (__OPEN_NEEDS_MODE(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // The order matters: denied_node() locks and builds a string, and the prefix test keeps every
    // other path away from it.
    if (is_usb_node(path) && denied_node(path)) {
        errno = EACCES;
        return -1;
    }
    if (g_real_open == nullptr) // an open before this object's constructors ran
        find_real_open();
    return g_real_open(path, flags, mode);
}

// The entry point that glibc's fortified headers call for an open() without a mode, so callers
// built with them meet the same refusal.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) int
__open_2(const char *path, int flags)
{
    if (is_usb_node(path) && denied_node(path)) {
        errno = EACCES;
        return -1;
    }
    if (g_real_open_2 == nullptr)
        find_real_open();
    return g_real_open_2(path, flags);
}

// ---------------------------------------------------------------------------

EmulatedUsbDevice::EmulatedUsbDevice(UMockdevTestbed *testbed, DeviceSpec spec)
    : d_(std::make_shared<Impl>())
{
    // One bit per interface in a 32-bit claim mask sets the upper bound.
    if (spec.interfaces.empty() || spec.interfaces.size() > 32)
        throw std::invalid_argument("EmulatedUsbDevice: need 1..32 interfaces");
    d_->spec = std::move(spec);
    d_->tb = UMOCKDEV_TESTBED(g_object_ref(testbed));
    const DeviceSpec &s = d_->spec;
    d_->build_descriptors();
    for (const Interface &i : s.interfaces)
        d_->driver.push_back(i.kernel_driver);

    char node[64], name[32], minor[16];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", s.busnum, s.devnum);
    snprintf(name, sizeof name, "%u-%u", s.busnum, s.port);
    // Each bus gets 128 minors, and both numbers count from 1: bus 2, device 3 gives 128 + 2 =
    // 130.
    snprintf(minor, sizeof minor, "%u", (s.busnum - 1) * 128 + (s.devnum - 1));
    d_->devnode = node;
    d_->syspath =
        "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(s.busnum) + "/" + name;

    // 1. ioctl handler first, so the node is served as soon as it appears (hotplug).
    d_->handler = umockdev_ioctl_base_new();
    // Each connection owns a reference to Impl, which in turn owns the handler. This cycle lasts
    // until the destructor disconnects both signals.
    g_signal_connect_data(d_->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), new ImplRef(d_),
                          free_ref, GConnectFlags(0));
    g_signal_connect_data(d_->handler, "client-connected", G_CALLBACK(on_client_connected),
                          new ImplRef(d_), free_ref, GConnectFlags(0));
    GError *e = nullptr;
    if (!umockdev_testbed_attach_ioctl(d_->tb, node, d_->handler, &e)) {
        std::string msg = e ? e->message : "?";
        g_clear_error(&e);
        throw std::runtime_error("umockdev_testbed_attach_ioctl: " + msg);
    }

    // 2. sysfs + /dev node (umockdev-record format); emits an "add" uevent.
    auto esc = [](const std::string &v) {
        // The record is line based, so a newline in a value is written as backslash and n, and a
        // backslash is doubled to keep the two apart.
        std::string r;
        for (char ch : v)
            r += ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : std::string(1, ch);
        return r;
    };
    char ids[64];
    // Without padding, unlike the four-digit forms below: 0x0abc is "abc" here and "0abc" there.
    snprintf(ids, sizeof ids, "%x/%x/%x", s.vid, s.pid, s.bcd_device);
    char vid[8], pid[8], bcd[8];
    snprintf(vid, sizeof vid, "%04x", s.vid);
    snprintf(pid, sizeof pid, "%04x", s.pid);
    snprintf(bcd, sizeof bcd, "%04x", s.bcd_device);
    std::string b = std::to_string(s.busnum), n = std::to_string(s.devnum);
    char b3[8], n3[8];
    snprintf(b3, sizeof b3, "%03u", s.busnum);
    snprintf(n3, sizeof n3, "%03u", s.devnum);
    // The record wants the paths without "/sys" and "/dev/", which is what the offsets 4 and 5 cut
    // off.
    std::string rec = "P: " + d_->syspath.substr(4) + "\n" + "N: " + std::string(node + 5) + "\n";
    rec +=
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" + std::string(node) +
        "\n";
    rec += "E: BUSNUM=" + std::string(b3) + "\nE: DEVNUM=" + n3 +
           "\nE: MAJOR=189\nE: MINOR=" + minor + "\n";
    rec += "E: PRODUCT=" + std::string(ids) + "\nE: TYPE=0/0/0\nE: ID_VENDOR_ID=" + vid +
           "\nE: ID_MODEL_ID=" + pid + "\n";
    // The escaped newline belongs to the attribute's value, while the real one ends the record
    // line. An unconfigured device has an empty bConfigurationValue.
    rec += "A: busnum=" + b + "\\n\nA: devnum=" + n +
           "\\n\nA: speed=480\\n\nA: bConfigurationValue=" + (s.configured ? "1" : "") + "\\n\n";
    rec += "A: bNumConfigurations=1\\n\nA: bNumInterfaces=" + std::to_string(s.interfaces.size()) +
           "\\n\n";
    rec += "A: idVendor=" + std::string(vid) + "\\n\nA: idProduct=" + pid +
           "\\n\nA: bcdDevice=" + bcd + "\\n\n";
    rec += "A: manufacturer=" + esc(s.manufacturer) + "\\n\nA: product=" + esc(s.product) + "\\n\n";
    if (!s.serial.empty())
        rec += "A: serial=" + esc(s.serial) + "\\n\n";
    rec +=
        "A: dev=189:" + std::string(minor) + "\\n\nA: devpath=" + std::to_string(s.port) + "\\n\n";
    rec += "A: version= 2.00\\n\nA: bDeviceClass=00\\n\nA: bMaxPacketSize0=64\\n\nA: "
           "authorized=1\\n\n";
    Bytes all = d_->dev_desc;
    all.insert(all.end(), d_->cfg_desc.begin(), d_->cfg_desc.end());
    rec += "H: descriptors=" + hex(all) + "\n";
    if (!umockdev_testbed_add_from_string(d_->tb, rec.c_str(), &e)) {
        std::string msg = e ? e->message : "?";
        g_clear_error(&e);
        throw std::runtime_error("umockdev_testbed_add_from_string: " + msg);
    }

    // 3. let poll() recognise fds of this node (the testbed's real file);
    //    a device that must not open loses its node instead.
    gchar *root = umockdev_testbed_get_root_dir(d_->tb);
    struct stat st;
    // Three outcomes. Not openable: the node is deleted while sysfs still lists the device. Not
    // readable: the node stays but open() refuses it. Otherwise its inode is registered, and must
    // be that of the real file under the testbed root, since that is what fstat() reports in
    // emulated().
    if (!s.openable) {
        ::unlink((std::string(root) + node).c_str());
    } else if (!s.readable) {
        ::chmod((std::string(root) + node).c_str(), 0);
        std::lock_guard<std::mutex> lk(g_denied_mu);
        g_denied.insert(node);
    } else if (::stat((std::string(root) + node).c_str(), &st) == 0) {
        std::lock_guard<std::mutex> lk(g_reg_mu);
        g_reg[{st.st_dev, st.st_ino}] = d_;
        g_reg_count.fetch_add(1, std::memory_order_release);
        d_->reg_key = {st.st_dev, st.st_ino};
    }
    g_free(root);
}

EmulatedUsbDevice::~EmulatedUsbDevice()
{
    // The same condition under which the constructor added the node to g_denied: one that is not
    // openable either was never put there.
    if (!d_->spec.readable && d_->spec.openable) {
        std::lock_guard<std::mutex> lk(g_denied_mu);
        const auto it = g_denied.find(d_->devnode);
        if (it != g_denied.end())
            g_denied.erase(it);
    }
    // Done early, so that new poll() calls no longer find the device while it is taken apart.
    if (d_->reg_key) {
        std::lock_guard<std::mutex> lk(g_reg_mu);
        g_reg.erase(*d_->reg_key);
        g_reg_count.fetch_sub(1, std::memory_order_release);
    }
    {
        std::lock_guard<std::recursive_mutex> lk(d_->mu);
        // Set under the lock: an ioctl that arrives from here on gets ENODEV, and the hooks, along
        // with whatever they captured, are no longer used.
        d_->dead = true;
        d_->bulk_hook = nullptr;
        d_->ctrl_hook = nullptr;
        for (auto &[c, src] : d_->parked) { // should not happen: libusb still in an ioctl
            g_source_destroy(src);
            g_source_unref(src);
            complete(c, -1, ENODEV);
        }
        d_->parked.clear();
        d_->pending.clear();
        d_->done.clear();
        for (auto &[c, id] : d_->clients) {
            // Disconnecting also lets go of the reference to Impl that the closure holds.
            g_signal_handler_disconnect(c, id);
            g_object_unref(c);
        }
        d_->clients.clear();
    }
    GError *e = nullptr;
    umockdev_testbed_detach_ioctl(d_->tb, d_->devnode.c_str(), &e);
    g_clear_error(&e);
    // Breaks the cycle between Impl and its handler. Once remaining timers and poll() calls are
    // done too, ~Impl can run.
    g_signal_handlers_disconnect_matched(d_->handler, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_handle_ioctl), nullptr);
    g_signal_handlers_disconnect_matched(d_->handler, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_client_connected), nullptr);
    g_object_unref(d_->tb);
}

// The hook runs with mu held, on the thread that handles the ioctl. It may call queue_in() or
// halt(), as the mutex is recursive, but must not wait for another thread that uses this device.
void EmulatedUsbDevice::on_bulk_out(BulkOutHook hook)
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    d_->bulk_hook = std::move(hook);
}

void EmulatedUsbDevice::on_control(ControlHook hook)
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    d_->ctrl_hook = std::move(hook);
}

// Completes waiting URBs at once and keeps the rest for later submissions. Data for a halted
// endpoint stays queued until the halt is cleared and the client submits again.
void EmulatedUsbDevice::queue_in(uint8_t ep, Bytes data)
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    d_->in_data[ep].push_back(std::move(data));
    d_->match_in(ep);
}

// Counts only bytes that no URB has taken yet, finished but unreaped transfers not included.
// Useful to check that the host read everything.
size_t EmulatedUsbDevice::queued_in(uint8_t ep) const
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    size_t n = 0;
    auto it = d_->in_data.find(ep);
    if (it != d_->in_data.end())
        for (const Bytes &chunk : it->second)
            n += chunk.size();
    return n;
}

// Stalls the endpoint until the client clears it, by CLEAR_HALT or the CLEAR_FEATURE request. URBs
// already waiting fail with EPIPE; queued data is kept.
void EmulatedUsbDevice::halt(uint8_t ep)
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    d_->halted.insert(ep);
    for (auto it = d_->pending.begin(); it != d_->pending.end();) {
        if ((*it)->ep != ep) {
            ++it;
            continue;
        }
        UrbPtr u = std::move(*it);
        it = d_->pending.erase(it);
        u->status = -EPIPE;
        d_->finish(std::move(u));
    }
}

void EmulatedUsbDevice::unplug()
{
    {
        std::lock_guard<std::recursive_mutex> lk(d_->mu);
        // A second call does nothing and sends no further uevent.
        if (d_->gone)
            return;
        d_->gone = true;
        // Before the URBs are finished, as that makes the eventfd readable, and a poll() woken by
        // it must already see the hangup.
        d_->hangup = true;
        while (!d_->pending.empty()) { // in-flight URBs die with ENODEV, still reapable
            UrbPtr u = std::move(d_->pending.front());
            d_->pending.pop_front();
            u->status = -ENODEV;
            d_->finish(std::move(u));
        }
        // Wakes clients that had no URB in flight too; they find nothing to deliver and get
        // ENODEV.
        for (auto &[c, src] : d_->parked)
            g_source_set_ready_time(src, 0);
        d_->update_ready();
    }
    // The event goes out while the sysfs entry still exists; only then is the device removed.
    umockdev_testbed_uevent(d_->tb, d_->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(d_->tb, d_->syspath.c_str());
}

// True if any open fd holds the interface, whether it claimed it explicitly or through its first
// transfer. The number must be from 0 to 31, as it is used as a shift.
bool EmulatedUsbDevice::claimed(int interface) const
{
    std::lock_guard<std::recursive_mutex> lk(d_->mu);
    for (auto &[c, mask] : d_->claims)
        if (mask & (1u << interface))
            return true;
    return false;
}

const std::string &EmulatedUsbDevice::syspath() const
{
    return d_->syspath;
}
const std::string &EmulatedUsbDevice::devnode() const
{
    return d_->devnode;
}

bool in_mock_environment()
{
    return umockdev_in_mock_environment();
}

Testbed::Testbed() : tb_(umockdev_testbed_new())
{
    if (!umockdev_in_mock_environment()) {
        // Released by hand, because the destructor does not run when the constructor throws.
        g_object_unref(tb_);
        throw std::runtime_error("usbemu::Testbed: libumockdev-preload is not in effect");
    }
}

Testbed::~Testbed()
{
    g_object_unref(tb_);
}

// Returns only if the preload is already in LD_PRELOAD. Otherwise it sets the variable and starts
// the same program again with argv, since the loader reads it only at program start. Call it first
// thing in main(), as anything done before is lost.
void ensure_umockdev_preload(char **argv)
{
    const char *cur = getenv("LD_PRELOAD");
    if (cur && strstr(cur, "libumockdev-preload.so"))
        return;
    std::string v = "libumockdev-preload.so.0";
    if (cur && *cur)
        v += std::string(":") + cur;
    // gcc's dynamically linked sanitizer runtime must stay first in the list
    for (const char *sym : {"__asan_init", "__tsan_init"}) {
        Dl_info info;
        void *p = dlsym(RTLD_DEFAULT, sym);
        // Only a runtime in a shared library is put in front. If it is linked statically, the
        // symbol resolves to the program itself and the name does not match.
        if (p && dladdr(p, &info) && info.dli_fname && strstr(info.dli_fname, "san.so"))
            v = std::string(info.dli_fname) + ":" + v;
    }
    // The new value contains the name tested for above, so the restarted program returns from this
    // function instead of looping.
    setenv("LD_PRELOAD", v.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("ensure_umockdev_preload: execv");
    // Reached only if execv failed. Going on would run the tests without the emulation.
    _exit(127);
}

} // namespace usbemu
