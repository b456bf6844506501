#include "core/scan/sane_scan.h"

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/debugtool.h"
#include "core/image/page_block.h"
#include "core/image/page_scaler.h"
#include "core/image/threshold.h"
#include "core/image/page_decode.h"
#include "core/scan/sane_drv.h"
#include "core/scan/sane_handle.h"
#include "core/driver/job.h"

extern "C" {
const char *kScanFilePath = "/tmp/tmpscan.jpg";
}

namespace
{

using tamrik::PageGeometry;
using tamrik::SaneHandle;

// The bed is 215.9 mm wide; the feeder's centre line lies half-way across.
constexpr int64_t kBedWidth = 14149222; // SANE_FIX(215.9)

double mm(SANE_Word fixed)
{
    return fixed / 65536.0;
}

// A pixel count, truncated toward zero; negative counts are 0.
uint64_t pixels(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= 1.8e19)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// A signed count, truncated toward zero and held within 64 bits.
int64_t count64(double value)
{
    if (value != value)
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

SANE_Int sane_int(int64_t value)
{
    return static_cast<SANE_Int>(std::clamp<int64_t>(value, std::numeric_limits<SANE_Int>::min(),
                                                     std::numeric_limits<SANE_Int>::max()));
}

uint32_t fits32(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

bool is_feeder(const velkor_scanner_t &h)
{
    return h.user_params.ScanSource == ScanSource_ADF;
}

struct FreeDeleter {
    void operator()(unsigned char *block) const
    {
        free(block);
    }
};
using PageBlock = std::unique_ptr<unsigned char, FreeDeleter>;

// A page in memory while it is being prepared; it goes to the handle's
// dst_img only when it is ready.
struct Page {
    PageBlock block;
    uint32_t width = 0; // pixels, or bytes once packed to one bit per pixel
    uint32_t height = 0;
    uint32_t channels = 0;
};

// --- one call at a time on a handle ----------------------------------------

// The page blocks of the handle go (src_img, when it still has one, is
// either its own block or the one dst_img took over).
void FreePageBlocks(velkor_scanner_t &h)
{
    if (h.src_img.img_data != h.dst_img.img_data)
        free(h.src_img.img_data);
    free(h.dst_img.img_data);
    h.src_img.img_data = nullptr;
    h.dst_img.img_data = nullptr;
}

// The page the handle holds goes, with the line in hand.
void ReleasePage(SaneHandle &sh)
{
    FreePageBlocks(sh.h);
    sh.h.src_img = VELKOR_IMAGE_RAW{};
    sh.h.dst_img = VELKOR_IMAGE_RAW{};
    sh.line.clear();
    sh.line_sent = 0;
}

// The device side of ending a job: a device that this handle opened is
// closed, after an abort when a page may still be on its way. The counters
// start again, so that the next start opens the device anew.
void CloseJob(SaneHandle &sh, bool page_running)
{
    velkor_scanner_t &h = sh.h;
    if (sh.device_open) {
        if (page_running)
            Drv_cancel();
        Drv_close();
        sh.device_open = false;
    }
    h.page_read_lines = 0;
    h.pageCount = 0;
    h.job_completed = false;
}

// The rest of a cancel, once the cancel flag is up.
void FinishCancel(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("job_completed=%d\n", h.job_completed);
    // Between the sheets of a feeder job the device is open with the job
    // under way.
    CloseJob(sh, is_feeder(h) && h.pageCount > 0 && !h.job_completed);
    DBG_INFO("Exit from sane_cancel!\n");
}

bool TryEnterCall(SaneHandle &sh)
{
    bool idle = false;
    return sh.call_running.compare_exchange_strong(idle, true);
}

// Leaves a job call; a cancel that arrived meanwhile is carried out first.
// A cancel that comes after the call was left finds the handle idle and
// does its work itself, unless another call has started by then, which
// then carries it out in turn.
void LeaveCall(SaneHandle &sh) noexcept
{
    for (;;) {
        if (sh.cancel_deferred.exchange(false)) {
            DBG_INFO("Run into sane_cancel!\n");
            FinishCancel(sh);
        }
        sh.call_running.store(false);
        if (!sh.cancel_deferred.load() || !TryEnterCall(sh))
            return;
    }
}

// Holds the handle for one job call. A cancel from another thread that is
// doing its work (device I/O included) is waited for.
class JobCall
{
  public:
    explicit JobCall(SaneHandle &sh) : sh_(sh)
    {
        while (!TryEnterCall(sh_))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~JobCall()
    {
        LeaveCall(sh_);
    }
    JobCall(const JobCall &) = delete;
    JobCall &operator=(const JobCall &) = delete;

  private:
    SaneHandle &sh_;
};

// A cancel has been asked for while this call runs: the flag is up, or it
// was up and a job start has taken it down since.
bool CancelRequested(SaneHandle &sh)
{
    return sh.cancel_deferred.load() || tamrik::LoadFlag(&sh.h.job_canceled);
}

// A start that saw a cancel carries it out itself and answers CANCELLED.
SANE_Status CancelledStart(SaneHandle &sh, bool page_running)
{
    sh.cancel_deferred.store(false);
    tamrik::StoreFlag(&sh.h.job_canceled, true);
    DBG_INFO("sane_start: cancelled\n");
    CloseJob(sh, page_running);
    return SANE_STATUS_CANCELLED;
}

// --- sane_tamrik_start, in the order a page is made ------------------------

SANE_Status CheckResources(const PageGeometry &g);
SANE_Status BeginJob(SaneHandle &sh);
SANE_Status TransferPage(SaneHandle &sh, SCAN_RESULT *result);
SANE_Status EndJobIfOver(SaneHandle &sh, const SCAN_RESULT &result);
SANE_Status DecodePage(SaneHandle &sh, Page *page);
SANE_Status ScaleToResolution(const velkor_scanner_t &h, Page *page);
void PackBlackWhite(Page *page);

} // namespace

namespace tamrik
{

SANE_Status StartScan(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("Run into sane_start\n");
    h.page_read_lines = 0;
    h.page_completed = false;
    h.sane_params.last_frame = SANE_TRUE;
    // A page not read to its end, or one a cancel left behind.
    ReleasePage(sh);

    if (IsOutOfScanRange(&h))
        return SANE_STATUS_INVAL;
    // A finished job stays finished.
    const bool efile_app = strcmp(gApplicationName, "EFileApp") == 0;
    if (h.job_completed && (is_feeder(h) || efile_app))
        return SANE_STATUS_NO_DOCS;

    PageGeometry g;
    SANE_Status status = ComputePageGeometry(h, &g);
    if (status != SANE_STATUS_GOOD)
        return status;
    h.dev_params = g.dev;
    // What reads go by until a front end asks for the parameters itself.
    h.sane_params = SaneParameters(g.image);

    if ((status = CheckResources(g)) != SANE_STATUS_GOOD)
        return status;
    if ((status = BeginJob(sh)) != SANE_STATUS_GOOD)
        return status;
    SCAN_RESULT result{};
    if ((status = TransferPage(sh, &result)) != SANE_STATUS_GOOD)
        return status;
    if ((status = EndJobIfOver(sh, result)) != SANE_STATUS_GOOD)
        return status;

    Page page;
    if ((status = DecodePage(sh, &page)) != SANE_STATUS_GOOD)
        return status;
    if ((status = ScaleToResolution(h, &page)) != SANE_STATUS_GOOD)
        return status;
    if (h.user_params.ScanColor == BlackWhite && h.dev_params.ScanColor == Gray)
        PackBlackWhite(&page);
    if (CancelRequested(sh))
        return CancelledStart(sh, false);

    h.dst_img.img_width = page.width;
    h.dst_img.img_height = page.height;
    h.dst_img.img_channel = page.channels;
    h.dst_img.img_data = page.block.release();
    return SANE_STATUS_GOOD;
}

ImageSize ImageParameters(const velkor_scanner_t &h)
{
    const double resolution = h.val[OPT_RESOLUTION].w;
    const int64_t p = count64(mm(h.val[OPT_WIDTH].w) * resolution / 25.4);
    ImageSize size;
    size.lines = count64(resolution * mm(h.val[OPT_HEIGHT].w) / 25.4);
    switch (h.user_params.ScanColor) {
    case Gray:
        size.format = SANE_FRAME_GRAY;
        size.depth = 8;
        size.pixels_per_line = p;
        size.bytes_per_line = p;
        break;
    case BlackWhite:
        // The rounding adds 5, not 7: a line holds what the packing keeps and
        // at most one byte more.
        size.format = SANE_FRAME_GRAY;
        size.depth = 1;
        size.bytes_per_line = p >= std::numeric_limits<int64_t>::max() - 5 ? p / 8 : (p + 5) / 8;
        size.pixels_per_line = size.bytes_per_line > std::numeric_limits<int64_t>::max() / 8
                                   ? std::numeric_limits<int64_t>::max()
                                   : 8 * size.bytes_per_line;
        break;
    default:
        size.format = SANE_FRAME_RGB;
        size.depth = 8;
        size.pixels_per_line = p;
        size.bytes_per_line = p > std::numeric_limits<int64_t>::max() / 3
                                  ? std::numeric_limits<int64_t>::max()
                                  : 3 * p;
        break;
    }
    return size;
}

SANE_Parameters SaneParameters(const ImageSize &size)
{
    SANE_Parameters p{};
    p.format = size.format;
    p.last_frame = SANE_TRUE;
    p.bytes_per_line = sane_int(size.bytes_per_line);
    p.pixels_per_line = sane_int(size.pixels_per_line);
    p.lines = sane_int(size.lines);
    p.depth = size.depth;
    return p;
}

SANE_Status ComputePageGeometry(const velkor_scanner_t &h, PageGeometry *geometry)
{
    PageGeometry &g = *geometry;
    g = PageGeometry{};
    VELKOR_ScanParam &dev = g.dev;
    const unsigned int resolution = static_cast<unsigned int>(h.val[OPT_RESOLUTION].w);

    // Black and white is scanned in gray and packed here.
    dev.ScanColor = h.user_params.ScanColor == BlackWhite ? Gray : h.user_params.ScanColor;
    dev.ScanSource = h.user_params.ScanSource;
    if (resolution <= 300) {
        dev.xResolution = dev.yResolution = 300;
    } else if (resolution <= 600) {
        dev.xResolution = dev.yResolution = 600;
    } else {
        dev.xResolution = 1200;
        dev.yResolution = 600;
    }

    const SANE_Word w = h.val[OPT_WIDTH].w, ht = h.val[OPT_HEIGHT].w;
    const SANE_Word x = h.val[OPT_TL_X].w, y = h.val[OPT_TL_Y].w;
    const uint64_t width = pixels(mm(w) * dev.xResolution / 25.4);
    const uint64_t height = pixels(dev.yResolution * mm(ht) / 25.4);
    const uint64_t top = pixels(fabs(mm(y) * dev.yResolution / 25.4));
    uint64_t left = 0;
    if (is_feeder(h)) {
        // The sheet is centred on the feeder's centre line, whatever tl-x holds.
        left =
            pixels(fabs(mm(static_cast<SANE_Word>((kBedWidth - w) / 2)) * dev.xResolution / 25.4));
    } else if (h.hasXYPositionFromApp && h.device.isRightRearBP) {
        // Measured from the right edge of the bed.
        left = pixels(fabs((kBedWidth - x - w) / 65536.0 * dev.xResolution / 25.4));
    } else if (h.hasXYPositionFromApp) {
        left = pixels(fabs(mm(x) * dev.xResolution / 25.4));
    }
    dev.widthPixel = fits32(width);
    dev.heightPixel = fits32(height);
    dev.Left = fits32(left);
    dev.Top = fits32(top);

    g.image = ImageParameters(h);
    const bool black_white = h.user_params.ScanColor == BlackWhite;
    if (h.val[OPT_RESOLUTION].w < 1 || width < 1 || height < 1 || g.image.pixels_per_line < 1 ||
        g.image.bytes_per_line < 1 || g.image.lines < 1)
        return SANE_STATUS_INVAL;
    constexpr int64_t kMax = std::numeric_limits<SANE_Int>::max();
    if (g.image.pixels_per_line > kMax || g.image.bytes_per_line > kMax || g.image.lines > kMax)
        return SANE_STATUS_NO_MEM;

    g.scaled_width = width;
    g.scaled_height = height;
    if (resolution != dev.xResolution) {
        const double ratio = static_cast<double>(resolution) / dev.xResolution;
        g.scaled_width = pixels(width * ratio + 0.00001);
        g.scaled_height = pixels(ratio * height + 0.00001);
    }
    if (g.scaled_width < 1 || g.scaled_height < 1 || (black_white && g.scaled_width < 8))
        return SANE_STATUS_INVAL;
    // The scaler takes int sizes.
    if (g.scaled_width > uint64_t(kMax) || g.scaled_height > uint64_t(kMax))
        return SANE_STATUS_NO_MEM;
    const uint64_t channels = dev.ScanColor == TrueColor ? 3 : 1;
    g.page_bytes = channels * width * height;
    g.scaled_bytes = channels * g.scaled_width * g.scaled_height;
    if (g.scaled_bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return SANE_STATUS_NO_MEM;
    return SANE_STATUS_GOOD;
}

bool MemoryIsShort(uint64_t need_mb, uint64_t freeram, uint64_t freeswap, uint32_t mem_unit)
{
    const uint64_t unit = mem_unit == 0 ? 1 : mem_unit;
    const uint64_t ram_mb = freeram > UINT64_MAX / unit ? UINT64_MAX >> 20 : freeram * unit >> 20;
    const uint64_t swap_mb =
        freeswap > UINT64_MAX / unit ? UINT64_MAX >> 20 : freeswap * unit >> 20;
    DBG_INFO("Free RAM: %ldMB\n", static_cast<long>(ram_mb));
    DBG_INFO("Free SWAP: %ldMB\n", static_cast<long>(swap_mb));
    const double need = 2.0 * static_cast<double>(need_mb);
    return need > static_cast<double>(ram_mb) && need > static_cast<double>(swap_mb);
}

bool SpaceIsShort(uint64_t need_mb, bool queried, uint64_t blocks_available, uint64_t block_size)
{
    uint64_t space_mb = need_mb;
    if (queried) {
        space_mb = block_size != 0 && blocks_available > UINT64_MAX / block_size
                       ? UINT64_MAX >> 20
                       : blocks_available * block_size >> 20;
    }
    DBG_INFO("Disk available space:%ldMB\n", static_cast<long>(space_mb));
    return 1.5 * static_cast<double>(need_mb) > static_cast<double>(space_mb);
}

FilePtr OpenPageFile(const char *path, uint64_t *size)
{
    // O_NONBLOCK: a FIFO put in the page file's place does not hold the open.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FilePtr file(fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return file;
}

} // namespace tamrik

namespace
{

// The folder that holds the page file.
std::string PageFileFolder()
{
    const char *slash = strrchr(kScanFilePath, '/');
    if (slash == nullptr)
        return ".";
    if (slash == kScanFilePath)
        return "/";
    return std::string(kScanFilePath, static_cast<size_t>(slash - kScanFilePath));
}

// Memory for the page twice over (the decoded page and its scaled form are
// held at once), room for the page file.
SANE_Status CheckResources(const PageGeometry &g)
{
    const uint64_t need_mem = std::max(g.page_bytes, g.scaled_bytes) >> 20;
    if (IsLowofSystemMemory(need_mem))
        return SANE_STATUS_NO_MEM;
    if (IsNoEnoughSpace(PageFileFolder().c_str(), g.page_bytes >> 20))
        return SANE_STATUS_ACCESS_DENIED;
    return SANE_STATUS_GOOD;
}

// A flatbed page, or the first sheet of a feeder job, starts a job: the
// device is opened and locked, and a feeder is asked whether it holds paper.
// Later sheets of a feeder job go on with the open device.
SANE_Status BeginJob(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    if (h.pageCount != 0 && is_feeder(h))
        return SANE_STATUS_GOOD;

    if (sh.cancel_deferred.load())
        return CancelledStart(sh, false);
    tamrik::StoreFlag(&h.job_canceled, false);
    h.job_completed = false;
    // A device that a failed start left open, with no cancel since.
    if (sh.device_open) {
        Drv_close();
        sh.device_open = false;
    }

    const SCAN_Status opened = Drv_open(h.device);
    // Only a channel that is open is this handle's to close: a device that
    // stayed busy left none, and a later close must not end the channel of
    // another handle's job.
    sh.device_open = tamrik::JobChannelOpen();
    if (CancelRequested(sh))
        return CancelledStart(sh, false);
    if (opened == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (opened == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (opened != SCAN_STATUS_GOOD)
        return SANE_STATUS_DEVICE_BUSY;

    if (is_feeder(h)) {
        const STATUS_ADF feeder = Drv_get_adf_status();
        if (CancelRequested(sh))
            return CancelledStart(sh, false);
        if (feeder == STATUS_ADF_PAPER_EMPTY)
            return SANE_STATUS_NO_DOCS;
        if (feeder == STATUS_ADF_COVER_OPEN)
            return SANE_STATUS_COVER_OPEN;
        if (feeder == STATUS_ADF_JAM)
            return SANE_STATUS_JAMMED;
    }
    return SANE_STATUS_GOOD;
}

// The page from the device into the page file.
SANE_Status TransferPage(SaneHandle &sh, SCAN_RESULT *result)
{
    velkor_scanner_t &h = sh.h;
    const SCAN_Status started = Drv_start(h.dev_params);
    if (CancelRequested(sh))
        return CancelledStart(sh, started == SCAN_STATUS_GOOD);
    if (started != SCAN_STATUS_GOOD)
        return static_cast<SANE_Status>(started);

    *result = Drv_scan2File(kScanFilePath, &h.job_canceled);
    if (CancelRequested(sh))
        return CancelledStart(sh, result->scan_status == SCAN_STATUS_CANCELLED);
    if (result->adf_status == STATUS_ADF_JAM)
        return SANE_STATUS_JAMMED;
    if (result->adf_status == STATUS_ADF_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    // A page the device stopped goes on to the end of the job.
    if (result->scan_status != SCAN_STATUS_GOOD && result->scan_status != SCAN_STATUS_CANCELLED)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

// A flatbed job ends with its page, a feeder job with its last sheet; the
// device is then closed. A feeder job with sheets left keeps it open.
SANE_Status EndJobIfOver(SaneHandle &sh, const SCAN_RESULT &result)
{
    velkor_scanner_t &h = sh.h;
    const bool page_cancelled = result.scan_status == SCAN_STATUS_CANCELLED;
    if (is_feeder(h)) {
        if (result.adf_status == STATUS_ADF_PAPER_EMPTY) {
            const STATUS_ADF feeder = Drv_get_adf_status();
            if (CancelRequested(sh))
                return CancelledStart(sh, false);
            if (feeder == STATUS_ADF_PAPER_EMPTY) {
                h.job_completed = true;
                DBG_INFO("sane_read ADF job end with no paper!\n");
            }
        }
        if (!h.job_completed)
            return page_cancelled ? SANE_STATUS_CANCELLED : SANE_STATUS_GOOD;
    } else {
        h.job_completed = true;
    }

    const SCAN_Status closed = Drv_close();
    sh.device_open = false;
    if (closed == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (closed == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (page_cancelled)
        return SANE_STATUS_CANCELLED;
    if (closed != SCAN_STATUS_GOOD)
        return SANE_STATUS_DEVICE_BUSY;
    return SANE_STATUS_GOOD;
}

SANE_Status DecodeFailed(SANE_Status status)
{
    DBG_INFO("jpeg decompress fail!\n");
    return status;
}

// The page file into memory. The file is read back only when it is a
// regular file of ours, and its frame only when it is no larger than the
// page asked of the device; it is removed once decoded.
SANE_Status DecodePage(SaneHandle &sh, Page *page)
{
    velkor_scanner_t &h = sh.h;
    uint64_t size = 0;
    tamrik::FilePtr file = tamrik::OpenPageFile(kScanFilePath, &size);
    if (!file)
        return DecodeFailed(SANE_STATUS_IO_ERROR);
    // The last sheet of a feeder job that ended without data: the batch is
    // over, not broken.
    if (size == 0 && is_feeder(h) && h.job_completed) {
        DBG_INFO("sheet without data, feeder empty\n");
        return SANE_STATUS_NO_DOCS;
    }

    h.pageCount++;
    VELKOR_IMAGE_RAW image{};
    const SCAN_Status decoded = tamrik::DecodePageFile(file.get(), h.dev_params.widthPixel,
                                                       h.dev_params.heightPixel, &image);
    file.reset();
    if (decoded != SCAN_STATUS_GOOD)
        return DecodeFailed(static_cast<SANE_Status>(decoded));
    page->block.reset(image.img_data);
    page->width = image.img_width;
    page->height = image.img_height;
    page->channels = image.img_channel;

    const uint32_t channels = h.dev_params.ScanColor == TrueColor ? 3 : 1;
    if (page->channels != channels) {
        DBG_INFO("page of %u channels for a mode of %u\n", page->channels, channels);
        page->block.reset();
        return DecodeFailed(SANE_STATUS_IO_ERROR);
    }
    DBG_INFO("jpeg decompress success!\n");
    unlink(kScanFilePath);
    return SANE_STATUS_GOOD;
}

// The page from the device's resolution to the requested one; both axes by
// the same ratio, so a 1200 x 600 dpi page keeps its 2:1 pixels (its rows
// are doubled on delivery).
SANE_Status ScaleToResolution(const velkor_scanner_t &h, Page *page)
{
    const unsigned int requested = static_cast<unsigned int>(h.val[OPT_RESOLUTION].w);
    if (requested == h.dev_params.xResolution)
        return SANE_STATUS_GOOD;
    const double ratio = static_cast<double>(requested) / h.dev_params.xResolution;
    const uint64_t width = pixels(page->width * ratio + 0.00001);
    const uint64_t height = pixels(ratio * page->height + 0.00001);
    DBG_INFO("dst_img.img_width=%d, dst_img.img_height=%d\n", static_cast<int>(fits32(width)),
             static_cast<int>(fits32(height)));
    // A page from the device too small for its own resolution.
    if (width < 1 || height < 1)
        return SANE_STATUS_IO_ERROR;
    if (width == page->width && height == page->height)
        return SANE_STATUS_GOOD;
    constexpr uint64_t kMax = std::numeric_limits<int>::max();
    if (width > kMax || height > kMax)
        return SANE_STATUS_NO_MEM;
    const uint64_t bytes = width * height * page->channels;
    if (bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return SANE_STATUS_NO_MEM;

    PageBlock scaled(static_cast<unsigned char *>(imageproc::AllocatePageBlock(bytes)));
    if (!scaled)
        return SANE_STATUS_NO_MEM;
    const SCAN_Status status =
        ScaleDownPageChecked(page->block.get(), static_cast<int>(page->width),
                             static_cast<int>(page->height), static_cast<int>(page->channels),
                             scaled.get(), static_cast<int>(width), static_cast<int>(height));
    if (status == SCAN_STATUS_NO_MEM)
        return SANE_STATUS_NO_MEM;
    if (status != SCAN_STATUS_GOOD)
        return SANE_STATUS_IO_ERROR;
    page->block = std::move(scaled);
    page->width = static_cast<uint32_t>(width);
    page->height = static_cast<uint32_t>(height);
    return SANE_STATUS_GOOD;
}

// Gray to one bit per pixel, in place: eight pixels to a byte, the leftmost
// in bit 7, black (1) below the pixel's threshold. The pixels of a row
// beyond the last whole group of eight are dropped. The packed bytes never
// overtake the pixels still to be read.
void PackBlackWhite(Page *page)
{
    DBG_INFO("Convert gray image to 1 bit B/W image!\n");
    const size_t width = page->width;
    const size_t groups = width / 8;
    unsigned char *out = page->block.get();
    for (size_t row = 0; row < page->height; ++row) {
        const unsigned char *in = page->block.get() + row * width;
        for (size_t g = 0; g < groups; ++g, in += 8) {
            unsigned char byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (in[bit] < CalcNewThreshold(in[bit]))
                    byte |= static_cast<unsigned char>(0x80u >> bit);
            }
            *out++ = byte;
        }
    }
    page->width = static_cast<uint32_t>(groups);
}

// --- sane_tamrik_read ------------------------------------------------------

// The page is over: the block goes, the next read answers end of file.
void EndPage(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    h.page_read_lines = 0;
    h.page_completed = true;
    DBG_INFO("==%d Page end==\n", h.pageCount);
    FreePageBlocks(h);
}

bool CopiesPageData(const velkor_scanner_t &h)
{
    const char *uri = h.device.deviceURI;
    return strstr(uri, "file://") != nullptr || strstr(uri, "socket://") != nullptr ||
           strstr(uri, "usb://") != nullptr;
}

// Line `number` of the page: the band pattern (four lines of 0x00, four of
// 0xFF, by line number) wherever the page has no data, the page's row over
// it. The row is at most one line long and is read with the page's own row
// pitch, so neither a packed row nor a page of other proportions than the
// line is read past its end.
void BuildLine(SaneHandle &sh, uint32_t number, size_t bytes_per_line)
{
    const velkor_scanner_t &h = sh.h;
    sh.line.assign(bytes_per_line, (number & 4) != 0 ? 0xFF : 0x00);
    sh.line_sent = 0;
    const VELKOR_IMAGE_RAW &page = h.dst_img;
    if (!CopiesPageData(h) || page.img_data == nullptr)
        return;
    // A page scanned at 1200 x 600 dpi has half the rows: each goes out twice.
    const bool doubled = h.dev_params.xResolution == 1200 && h.dev_params.yResolution == 600;
    const uint32_t row = doubled ? number / 2 : number;
    if (row >= page.img_height)
        return;
    const size_t pitch = size_t(page.img_width) * page.img_channel;
    memcpy(sh.line.data(), page.img_data + size_t(row) * pitch, std::min(pitch, bytes_per_line));
}

// Hands out what is left of the line, at most max_length bytes.
SANE_Status HandOut(SaneHandle &sh, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    const size_t n = std::min(sh.line.size() - sh.line_sent, static_cast<size_t>(max_length));
    memcpy(data, sh.line.data() + sh.line_sent, n);
    sh.line_sent += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

} // namespace

namespace tamrik
{

SANE_Parameters GetScanParameters(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    DBG_INFO("Run into sane_get_parameters\n");
    h.sane_params = SaneParameters(ImageParameters(h));
    DBG_INFO("resolution=%d\n", h.val[OPT_RESOLUTION].w);
    DBG_INFO("sane_params.pixels_per_line=%d\n", h.sane_params.pixels_per_line);
    DBG_INFO("sane_params.lines=%d\n", h.sane_params.lines);
    DBG_INFO("sane_params.bytes_per_line=%d\n", h.sane_params.bytes_per_line);
    DBG_INFO("sane_params.last_frame=%d\n", h.sane_params.last_frame);
    return h.sane_params;
}

SANE_Status ReadScan(SaneHandle &sh, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    velkor_scanner_t &h = sh.h;
    *length = 0;
    if (LoadFlag(&h.job_canceled)) {
        sh.line_sent = sh.line.size();
        return SANE_STATUS_CANCELLED;
    }
    // The rest of a line that did not fit into the last call.
    if (sh.line_sent < sh.line.size())
        return HandOut(sh, data, max_length, length);
    // A page delivered, or none held (no start, or a failed one).
    if (h.page_completed || h.dst_img.img_data == nullptr)
        return SANE_STATUS_EOF;

    const SANE_Parameters &p = h.sane_params;
    const uint32_t number = h.page_read_lines;
    if (p.lines < 1 || number >= static_cast<uint32_t>(p.lines) || p.bytes_per_line < 1) {
        EndPage(sh);
        return SANE_STATUS_EOF;
    }
    BuildLine(sh, number, static_cast<size_t>(p.bytes_per_line));
    if (number + 1 >= static_cast<uint32_t>(p.lines))
        EndPage(sh);
    else
        h.page_read_lines = number + 1;
    return HandOut(sh, data, max_length, length);
}

void CancelScan(SaneHandle &sh) noexcept
{
    if (!TryEnterCall(sh)) {
        // A call runs on this handle, perhaps on the very thread this signal
        // handler interrupted: only lock-free stores here. The call sees the
        // flag and ends the job itself.
        StoreFlag(&sh.h.job_canceled, true);
        sh.cancel_deferred.store(true);
        return;
    }
    DBG_INFO("Run into sane_cancel!\n");
    if (LoadFlag(&sh.h.job_canceled)) {
        DBG_INFO("Exit from sane_cancel!\n");
    } else {
        StoreFlag(&sh.h.job_canceled, true);
        FinishCancel(sh);
    }
    LeaveCall(sh);
}

void FeedOutSheets(SaneHandle &sh)
{
    velkor_scanner_t &h = sh.h;
    JobCall call(sh);
    if (!is_feeder(h))
        return;
    DBG_INFO("Run into drv_cancelADFPages\n");

    // The area as tl-x and tl-y give it, with no centring; an offset left of
    // or above the bed's origin is asked as 0, never as a negative number.
    PageGeometry g;
    ComputePageGeometry(h, &g);
    g.dev.Left = fits32(pixels(mm(h.val[OPT_TL_X].w) * g.dev.xResolution / 25.4));
    g.dev.Top = fits32(pixels(mm(h.val[OPT_TL_Y].w) * g.dev.yResolution / 25.4));
    h.dev_params = g.dev;

    if (!sh.device_open) {
        h.job_completed = true;
        return;
    }
    // The feeder is asked before the first sheet and after each one.
    STATUS_ADF feeder = Drv_get_adf_status();
    while (feeder == STATUS_ADF_PAPER_EXIST) {
        if (Drv_start(h.dev_params) != SCAN_STATUS_GOOD)
            break;
        const SCAN_RESULT result = Drv_scan2File(kScanFilePath, &h.job_canceled);
        if (result.scan_status != SCAN_STATUS_GOOD) {
            // A page given up on its way is aborted, which also closes.
            if (result.scan_status == SCAN_STATUS_CANCELLED && LoadFlag(&h.job_canceled)) {
                Drv_cancel();
                sh.device_open = false;
            }
            break;
        }
        feeder = Drv_get_adf_status();
        if (feeder != STATUS_ADF_PAPER_EXIST)
            DBG_INFO("sane_read ADF job end with no paper!\n");
    }
    h.job_completed = true;
    if (sh.device_open) {
        Drv_close();
        sh.device_open = false;
    }
}

void EndJob(SaneHandle *handle)
{
    if (handle == nullptr)
        return;
    JobCall call(*handle);
    velkor_scanner_t &h = handle->h;
    CloseJob(*handle, is_feeder(h) && h.pageCount > 0 && !h.job_completed);
    ReleasePage(*handle);
    handle->line.shrink_to_fit();
}

} // namespace tamrik

// --- the SANE entry points ---------------------------------------------------

extern "C" {

bool IsOutOfScanRange(velkor_scanner_t *handled)
{
    const velkor_scanner_t &h = *handled;
    const double w = mm(h.val[OPT_WIDTH].w), ht = mm(h.val[OPT_HEIGHT].w);
    const double x = mm(h.val[OPT_TL_X].w), y = mm(h.val[OPT_TL_Y].w);
    const SANE_Word resolution = h.val[OPT_RESOLUTION].w;
    // Only a negative corner lets a page wider or taller than the bed past
    // the test of its far edges.
    const bool too_small = w < 11 || ht < 11;
    const bool beyond_bed = x + w > 216 || y + ht > 297 || w > 216 || ht > 297;
    if (too_small || beyond_bed) {
        DBG_INFO("OPT_TL_X=%f\n", x);
        DBG_INFO("OPT_TL_Y=%f\n", y);
        DBG_INFO("OPT_WIDTH=%f\n", w);
        DBG_INFO("OPT_HEIGHT=%f\n", ht);
        return true;
    }
    if (is_feeder(h) && (w < 127 || ht < 127))
        return true;
    if (is_feeder(h) && resolution > 600)
        return true;
    return resolution < 1;
}

bool IsLowofSystemMemory(uint64_t needMem)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return false;
    return tamrik::MemoryIsShort(needMem, info.freeram, info.freeswap, info.mem_unit);
}

bool IsNoEnoughSpace(const char *path, uint64_t prefer_size)
{
    struct statfs fs;
    const bool queried = statfs(path, &fs) == 0;
    return tamrik::SpaceIsShort(prefer_size, queried, queried ? uint64_t(fs.f_bavail) : 0,
                                queried ? uint64_t(fs.f_bsize) : 0);
}

SANE_Status sane_tamrik_start(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr)
        return SANE_STATUS_INVAL;
    try {
        JobCall call(*sh);
        return tamrik::StartScan(*sh);
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || params == nullptr)
        return SANE_STATUS_INVAL;
    *params = tamrik::GetScanParameters(*sh);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length)
{
    if (length != nullptr)
        *length = 0;
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr || data == nullptr || length == nullptr || max_length < 1)
        return SANE_STATUS_INVAL;
    try {
        JobCall call(*sh);
        return tamrik::ReadScan(*sh, data, max_length, length);
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        return SANE_STATUS_IO_ERROR;
    }
}

void sane_tamrik_cancel(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh != nullptr)
        tamrik::CancelScan(*sh);
}

void drv_cancelADFPages(SANE_Handle handle)
{
    tamrik::SaneHandle *sh = tamrik::FindHandle(handle);
    if (sh == nullptr)
        return;
    try {
        tamrik::FeedOutSheets(*sh);
    } catch (...) {
    }
}

} // extern "C"
