#include "core/scan/velkor_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "backend/net.h"
#include "backend/usb.h"
#include "common/config.h"
#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/snmp_lite.h"
#include "protocol/scanner.h"

namespace
{

// --- timing -----------------------------------------------------------------

constexpr int kLockRetries = 30;
constexpr tamrik::DriverTiming kDeviceTiming = {2000000u, 30};
const tamrik::DriverTiming *gTiming = &kDeviceTiming;

// Whether the last Drv_open left the job's channel open; Drv_close and
// Drv_cancel close it.
std::atomic<bool> gJobChannelOpen{false};

// --- status mapping ---------------------------------------------------------

// How a device code becomes the driver's status. The operations read
// different columns; a code without a row is GOOD in every column.
struct StatusMapping {
    DEVSTATUS code;
    SCAN_Status open;        // Drv_open, once the retries are over
    SCAN_Status start_close; // Drv_start, Drv_close
    SCAN_Status cancel;      // Drv_cancel
};

// clang-format off
constexpr StatusMapping kStatusMap[] = {
    // code                        Drv_open                  Drv_start, Drv_close      Drv_cancel
    {STATUS_OK,                    SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD},
    // Drv_open sees busy and warming up only when the last retry still did.
    {STATUS_USEWITHOUTLOCK,        SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_GOOD},
    {STATUS_WARMINGUP,             SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD},
    {STATUS_POWEREDOFF,            SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_SCANSTOPPED,           SCAN_STATUS_GOOD,         SCAN_STATUS_CANCELLED,    SCAN_STATUS_GOOD},
    {STATUS_ERROR,                 SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_Timeout,               SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_Error_ADF_CoverOpen,   SCAN_STATUS_COVER_OPEN,   SCAN_STATUS_COVER_OPEN,   SCAN_STATUS_COVER_OPEN},
    {STATUS_Error_ADF_Jam,         SCAN_STATUS_JAMMED,       SCAN_STATUS_JAMMED,       SCAN_STATUS_JAMMED},
};
// clang-format on

SCAN_Status MapStatus(DEVSTATUS code, SCAN_Status StatusMapping::*column)
{
    for (const StatusMapping &row : kStatusMap)
        if (row.code == code)
            return row.*column;
    return SCAN_STATUS_GOOD;
}

bool StillWaiting(DEVSTATUS code)
{
    return code == STATUS_USEWITHOUTLOCK || code == STATUS_WARMINGUP;
}

// --- the page file ----------------------------------------------------------

constexpr size_t kPageBufferSize = 65536;

struct FreeDeleter {
    void operator()(void *p) const
    {
        free(p);
    }
};

class UniqueFd
{
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const
    {
        return fd_;
    }
    explicit operator bool() const
    {
        return fd_ >= 0;
    }
    // Closes now; false when the system reports that written data was lost.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// The page file sits at a fixed path in a folder everyone may write to. It
// is opened without following a symbolic link, created for its owner alone,
// and only a regular file of our own is used (made private, then emptied):
// a page must neither be readable by others nor land in their file.
// O_NONBLOCK keeps a planted FIFO or device from stalling the open; regular
// files ignore it.
UniqueFd OpenPageFile(const char *path)
{
    if (path == nullptr)
        return UniqueFd();
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd)
        return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return UniqueFd();
    if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)
        return UniqueFd();
    if (ftruncate(fd.get(), 0) != 0)
        return UniqueFd();
    return fd;
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool IsCanceled(const bool *flag)
{
    return flag != nullptr && tamrik::LoadFlag(flag);
}

// --- the job ----------------------------------------------------------------

// The device the job opened, for a channel that has to be opened again.
VELKOR_Scanner gJobDevice{};
// The device was told to scan a page whose end has not been read yet: a job
// that ends now must stop it before it unlocks.
bool gPageRunning = false;

// Moves one announced block into the file, in pieces of the buffer's size.
bool CopyBlock(int fd, char *buffer, size_t size)
{
    while (size > 0) {
        const size_t piece = size < kPageBufferSize ? size : kPageBufferSize;
        if (scanner_get_scan_data_time(buffer, static_cast<int>(piece),
                                       gTiming->scan_timeout_seconds) == 0)
            return false;
        if (!WriteAll(fd, buffer, piece))
            return false;
        size -= piece;
    }
    return true;
}

// Polls and stores until the page ends. True at a good page end; false when
// the page has to be given up (cancel, silence, a failed read or write, a
// page end that carries an error).
bool ReceivePage(int fd, char *buffer, const bool *isCanceled, ScanStatus *status)
{
    bool received = false;
    for (;;) {
        if (IsCanceled(isCanceled))
            return false;
        // An answer that is neither data nor a page end leaves the record as
        // it was; without this it would announce the last block once more.
        status->data_size = 0;
        if (!scanner_get_scan_status_time(status, gTiming->scan_timeout_seconds))
            return false;
        if (status->status == ScanStatus_End)
            gPageRunning = false;
        if (status->error_code != 0)
            return false;
        if (status->status == ScanStatus_End) {
            if (received)
                DBG_INFO("Page End. adf status=0x%02X\n", static_cast<unsigned>(status->adfStatus));
            else
                DBG_INFO("Page End without data. adf status=0x%02X\n",
                         static_cast<unsigned>(status->adfStatus));
            return true;
        }
        if (status->data_size > 0) {
            if (!CopyBlock(fd, buffer, static_cast<size_t>(status->data_size)))
                return false;
            received = true;
        }
    }
}

// --- bands ------------------------------------------------------------------

// Bytes of the device's current block that Drv_scanBand has not handed out
// yet. A new job or page starts without any.
size_t gBandLeft = 0;

void ResetBand()
{
    gBandLeft = 0;
}

// A job that ends while a block is half handed out: its rest is still on the
// way, and the next answer read must be the device's next record, not page
// bytes. The rest is read and dropped, waiting no longer than an abort does.
void DropBandRest()
{
    constexpr int kDropTimeoutSeconds = 8;
    const int timeout = gTiming->scan_timeout_seconds < kDropTimeoutSeconds
                            ? gTiming->scan_timeout_seconds
                            : kDropTimeoutSeconds;
    std::array<char, DRV_SCAN_BAND_CAPACITY> scrap;
    while (gBandLeft > 0) {
        const size_t piece = gBandLeft < scrap.size() ? gBandLeft : scrap.size();
        if (scanner_get_scan_data_time(scrap.data(), static_cast<int>(piece), timeout) == 0)
            break;
        gBandLeft -= piece;
    }
    gBandLeft = 0;
}

// Stops the page on its way: the rest of a block half handed out, then the
// abort with its drain. A drain that had to close the channel on a device
// still sending leaves a USB device locked, since a closed USB channel,
// unlike a closed connection, does not release the lock: the channel is
// opened again (which drops what the device sent meanwhile) so that the
// unlock can follow. False when the abort could not be written.
bool AbortPage()
{
    DropBandRest();
    gPageRunning = false;
    if (!scanner_abort())
        return false;
    if (tamrik::AbortClosedChannel() && gJobDevice.type_io == IOTYPE_USB) {
        DBG_INFO("the device sent on after the abort: its channel is opened again to unlock\n");
        scanner_open(gJobDevice);
    }
    return true;
}

// --- the registry -----------------------------------------------------------

void *(*gRegistryAllocate)(size_t, size_t) = calloc;
void (*gRegistryRelease)(void *) = free;

struct RegistryRelease {
    void operator()(VELKOR_Scanner *array) const
    {
        gRegistryRelease(array);
    }
};
using RegistryArray = std::unique_ptr<VELKOR_Scanner[], RegistryRelease>;

// The registry: scannerList_all_count records, then one all-zero record. The
// arrays' owners are never destroyed, so that a host's exit handler may still
// call sane_tamrik_exit (and with it Drv_exit) safely.
NeverDestroyed<RegistryArray> scannerList_all;
int scannerList_all_count = 0;
// The array the previous listing handed out: a front end may still read its
// strings, so it is released only when the next array replaces the current
// one. At most two arrays exist at any time.
NeverDestroyed<RegistryArray> gPreviousList;

// What Drv_get_devices hands out when it cannot make a new array.
const VELKOR_Scanner kNoDevices = {};

// The addresses of tamrik.conf's device lines, asked at every listing.
NeverDestroyed<std::vector<std::string>> gConfiguredDevices;

// Discovery arrays belong to the caller.
struct DiscoveryList {
    VELKOR_Scanner *records = nullptr;
    ~DiscoveryList()
    {
        free(records);
    }
};

int CountOf(const VELKOR_Scanner *records, int count)
{
    return records != nullptr && count > 0 ? count : 0;
}

void AnnounceUsb(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]USB productName:%s\n", position, record.deviceURI);
}

void AnnounceNet(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]Net productName:%s\n", position, record.deviceURI);
}

void AnnounceConfigured(int position, const VELKOR_Scanner &record)
{
    DBG_INFO("[%d]Configured productName:%s\n", position, record.deviceURI);
}

// Asks the configured devices that the broadcast has not found already, all
// at once (at most 2 s); their records, in the order of the device lines, go
// to *list. Returns the count.
int QueryConfiguredDevices(const VELKOR_Scanner *discovered, int discovered_count,
                           VELKOR_Scanner **list)
{
    *list = nullptr;
    std::vector<std::string> ask;
    try {
        for (const std::string &address : *gConfiguredDevices) {
            bool listed = false;
            for (int i = 0; i < CountOf(discovered, discovered_count) && !listed; ++i)
                listed = address == discovered[i].ipaddress;
            if (listed)
                DBG_INFO("configured device %s answered the broadcast\n", address.c_str());
            else
                ask.push_back(address);
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return ask.empty() ? 0 : Net_QueryScanners(ask, list);
}

// tamrik.conf, read when the driver starts: the community goes to the SNMP
// codec, the device lines stay here. Without a file, or without memory to
// read it, the defaults hold: community rdcomm, no configured devices.
void ApplySettings() noexcept
{
    try {
        TamrikSettings settings = TamrikReadSettings();
        SNMPSetCommunity(settings.community.empty() ? SNMP_DEFAULT_COMMUNITY : settings.community);
        *gConfiguredDevices = std::move(settings.devices);
    } catch (const std::bad_alloc &) {
        SNMPSetCommunity(SNMP_DEFAULT_COMMUNITY);
        gConfiguredDevices->clear();
    }
}

} // namespace

namespace tamrik
{

void SetDriverTiming(const DriverTiming *timing)
{
    gTiming = timing != nullptr ? timing : &kDeviceTiming;
}

bool JobChannelOpen()
{
    return gJobChannelOpen.load();
}

void SetConfiguredDevices(std::vector<std::string> addresses)
{
    *gConfiguredDevices = std::move(addresses);
}

const std::vector<std::string> &ConfiguredDevices()
{
    return *gConfiguredDevices;
}

bool InstallRegistry(const RegistryRun *runs, size_t run_count)
{
    size_t total = 0;
    for (size_t i = 0; i < run_count; ++i)
        total += static_cast<size_t>(CountOf(runs[i].records, runs[i].count));
    if (total >= static_cast<size_t>(INT_MAX))
        return false;
    RegistryArray array(
        static_cast<VELKOR_Scanner *>(gRegistryAllocate(total + 1, sizeof(VELKOR_Scanner))));
    if (!array)
        return false;
    int position = 0;
    for (size_t i = 0; i < run_count; ++i) {
        const int n = CountOf(runs[i].records, runs[i].count);
        for (int j = 0; j < n; ++j, ++position) {
            if (runs[i].announce != nullptr)
                runs[i].announce(position, runs[i].records[j]);
            array[position] = runs[i].records[j];
        }
    }
    *gPreviousList = std::move(*scannerList_all);
    *scannerList_all = std::move(array);
    scannerList_all_count = position;
    return true;
}

const VELKOR_Scanner *CurrentRegistry(int *count)
{
    if (count != nullptr)
        *count = scannerList_all_count;
    return scannerList_all->get();
}

void ReleaseRegistry()
{
    scannerList_all->reset();
    gPreviousList->reset();
    scannerList_all_count = 0;
}

void SetRegistryAllocator(void *(*allocate)(size_t count, size_t size), void (*release)(void *))
{
    // Arrays made before go back the way they came.
    ReleaseRegistry();
    gRegistryAllocate = allocate != nullptr ? allocate : calloc;
    gRegistryRelease = release != nullptr ? release : free;
}

} // namespace tamrik

VELKOR_Scanner *getScannerFromName(const char *devicename)
{
    if (scannerList_all_count <= 0 || devicename == nullptr)
        return nullptr;
    for (int i = 0; i < scannerList_all_count; ++i)
        if (strncmp(devicename, (*scannerList_all)[i].deviceURI, 64) == 0)
            return &(*scannerList_all)[i];
    return nullptr;
}

extern "C" {

SCAN_Status Drv_init(void * /*cnnl_callback*/)
{
    DBG_INFO("Run into Scanner_init\n");
    ApplySettings();
    return SCAN_STATUS_GOOD;
}

void Drv_exit(void)
{
    tamrik::ReleaseRegistry();
}

SANE_Status attach(SANE_String_Const devname)
{
    DBG_INFO("attach USB device devname=%s\n", devname != nullptr ? devname : "(null)");
    return SANE_STATUS_GOOD;
}

// --- job control ------------------------------------------------------------

SCAN_Status Drv_open(VELKOR_Scanner dev)
{
    DBG_INFO("Run into Drv_open\n");
    ResetBand();
    gJobChannelOpen = false;
    gJobDevice = dev;
    gPageRunning = false;
    if (!scanner_open(dev))
        return SCAN_STATUS_ACCESS_DENIED;
    DEVSTATUS code = scanner_lock();
    DBG_INFO("scanner_lock return 0x%02X\n", static_cast<unsigned>(code));

    bool open = true;
    for (int retry = 0; retry < kLockRetries && StillWaiting(code); ++retry) {
        scanner_close();
        open = false;
        std::this_thread::sleep_for(std::chrono::microseconds(gTiming->retry_pause_us));
        if (scanner_open(dev)) {
            open = true;
            code = scanner_lock();
        }
    }
    // Still busy or warming up after the last retry: the device is not ours,
    // and nothing stays open.
    if (StillWaiting(code) && open) {
        scanner_close();
        open = false;
    }
    gJobChannelOpen = open;
    return MapStatus(code, &StatusMapping::open);
}

SCAN_Status Drv_close(void)
{
    DBG_INFO("Run into Drv_close\n");
    // A page given up on its way (a read that failed or timed out) would go
    // on after the unlock, into the answers of whoever comes next.
    if (gPageRunning) {
        DBG_INFO("Drv_close: the page is still on its way, aborting it\n");
        AbortPage();
    } else {
        DropBandRest();
    }
    scanner_stop();
    const DEVSTATUS code = scanner_unlock();
    scanner_close();
    gJobChannelOpen = false;
    return MapStatus(code, &StatusMapping::start_close);
}

SCAN_Status Drv_start(VELKOR_ScanParam param)
{
    DBG_INFO("Run into Drv_start\n");
    ResetBand();
    const DEVSTATUS code = scanner_set_parameters(ParameterConvert(param));
    DBG_INFO("scanner_set_parameters return %d\n", static_cast<int>(code));
    gPageRunning = code == STATUS_OK;
    return MapStatus(code, &StatusMapping::start_close);
}

SCAN_Status Drv_cancel(void)
{
    DBG_INFO("Run into Drv_cancel\n");
    if (!AbortPage()) {
        scanner_close();
        gJobChannelOpen = false;
        return SCAN_STATUS_GOOD;
    }
    const DEVSTATUS code = scanner_unlock();
    scanner_close();
    gJobChannelOpen = false;
    return MapStatus(code, &StatusMapping::cancel);
}

STATUS_ADF Drv_get_adf_status(void)
{
    DBG_INFO("Run into Drv_get_adf_status\n");
    return scanner_get_adf_status();
}

SCAN_RESULT Drv_scan2File(const char *file, bool *isCanceled)
{
    DBG_INFO("Run into Drv_scan2File\n");
    ScanStatus status;
    memset(&status, 0, sizeof status);

    UniqueFd out = OpenPageFile(file);
    if (!out) {
        DBG_INFO("Fail to create file %s\n", file != nullptr ? file : "(null)");
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
    }
    const std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char *>(calloc(kPageBufferSize, 1)));
    const bool page_good = buffer && ReceivePage(out.get(), buffer.get(), isCanceled, &status);
    const bool file_good = out.close();

    if (page_good && file_good)
        return {IsCanceled(isCanceled) ? SCAN_STATUS_CANCELLED : SCAN_STATUS_GOOD,
                status.adfStatus};
    const bool stopped = IsCanceled(isCanceled) || status.error_code == STATUS_SCANSTOPPED;
    return {stopped ? SCAN_STATUS_CANCELLED : SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
}

SCAN_RESULT Drv_scanBand(char *buffer, size_t *retSize)
{
    DBG_INFO("Run into Drv_scanBand\n");
    if (retSize != nullptr)
        *retSize = 0;
    if (buffer == nullptr || retSize == nullptr)
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};

    if (gBandLeft == 0) {
        ScanStatus status;
        memset(&status, 0, sizeof status);
        if (!scanner_get_scan_status_time(&status, gTiming->scan_timeout_seconds))
            return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
        if (status.status == ScanStatus_End) {
            gPageRunning = false;
            DBG_INFO("Page End. adf status=0x%02X\n", static_cast<unsigned>(status.adfStatus));
            return {SCAN_STATUS_EOF, status.adfStatus};
        }
        if (status.data_size <= 0)
            return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
        gBandLeft = static_cast<size_t>(status.data_size);
    }

    // A block larger than a band goes out over several calls.
    const size_t piece = gBandLeft < DRV_SCAN_BAND_CAPACITY ? gBandLeft : DRV_SCAN_BAND_CAPACITY;
    if (scanner_get_scan_data_time(buffer, static_cast<int>(piece),
                                   gTiming->scan_timeout_seconds) == 0) {
        gBandLeft = 0;
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
    }
    gBandLeft -= piece;
    *retSize = piece;
    return {SCAN_STATUS_GOOD, STATUS_ADF_PAPER_EMPTY};
}

SCAN_Status Drv_get_parameters(void * /*callback*/)
{
    return SCAN_STATUS_GOOD;
}

SCAN_Status Drv_read(unsigned char * /*buf*/, int * /*len*/)
{
    return SCAN_STATUS_GOOD;
}

void Drv_get_backend_error_code(int * /*errCode*/) {}

// --- the registry -----------------------------------------------------------

int Drv_get_devices(const VELKOR_Scanner **device_list)
{
    DBG_INFO("Run into Scanner_get_devices\n");
    DiscoveryList usb, net, configured;
    const int usb_count = USB_FindScanner(&usb.records);
    DBG_INFO("Found USB scanner %d\n", usb_count);
    const int net_count = Net_FindScanner(&net.records);
    DBG_INFO("Found Net scanner %d\n", net_count);
    const int configured_count =
        QueryConfiguredDevices(net.records, net_count, &configured.records);
    DBG_INFO("Found configured scanner %d\n", configured_count);

    const tamrik::RegistryRun runs[] = {
        {usb.records, usb_count, AnnounceUsb},
        {net.records, net_count, AnnounceNet},
        {configured.records, configured_count, AnnounceConfigured},
    };
    int count = 0;
    const VELKOR_Scanner *list = &kNoDevices;
    if (tamrik::InstallRegistry(runs, std::size(runs)))
        list = tamrik::CurrentRegistry(&count);
    if (device_list != nullptr)
        *device_list = list;
    return count;
}

} // extern "C"

// --- a device known by its name alone ------------------------------------------

VELKOR_Scanner *findScannerFromName(const char *devicename)
{
    if (devicename == nullptr)
        return nullptr;
    DBG_INFO("Run into findScannerFromName, devicename:%s\n", devicename);
    static const char kSocketPrefix[] = "socket://";
    static const char kUsbPrefix[] = "usb://";
    DiscoveryList found;
    int count = 0;
    void (*announce)(int, const VELKOR_Scanner &) = nullptr;
    if (strncmp(devicename, kSocketPrefix, sizeof kSocketPrefix - 1) == 0) {
        count = Net_QueryScanner(devicename + sizeof kSocketPrefix - 1, &found.records);
        DBG_INFO("Found Net scanner %d\n", count);
        announce = AnnounceNet;
    } else if (strncmp(devicename, kUsbPrefix, sizeof kUsbPrefix - 1) == 0) {
        count = USB_FindScanner(&found.records);
        DBG_INFO("Found USB scanner %d\n", count);
        announce = AnnounceUsb;
    }

    // What answered joins the records the registry holds, after them; a
    // record already there is not added twice.
    int known = 0;
    const VELKOR_Scanner *current = tamrik::CurrentRegistry(&known);
    std::vector<VELKOR_Scanner> added;
    try {
        for (int i = 0; i < CountOf(found.records, count); ++i) {
            if (getScannerFromName(found.records[i].deviceURI) == nullptr)
                added.push_back(found.records[i]);
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (added.empty())
        return nullptr;
    const tamrik::RegistryRun runs[] = {
        {current, known, nullptr},
        {added.data(), static_cast<int>(added.size()), announce},
    };
    if (!tamrik::InstallRegistry(runs, 2))
        return nullptr;
    return getScannerFromName(devicename);
}
