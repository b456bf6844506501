#include "core/scan/sane_drv.h"

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "core/scan/imageproc.h"
#include "core/scan/velkor_drv.h"
#include "scanner_description_types.h"

extern "C" {
char gApplicationName[128];
bool gIsSimpleScanApp;
SANE_String_Const mode_list[4];
SANE_String_Const source_list[3];
SANE_String_Const paperSize_list[8];
}

namespace
{

struct FreeDeleter {
    void operator()(char *p) const
    {
        std::free(p);
    }
};

// The strings the lists own; released when the lists are built again and at
// exit. The store itself is never destroyed, so that sane_tamrik_exit works
// from a host's exit handler too.
NeverDestroyed<std::vector<std::unique_ptr<char, FreeDeleter>>> gListStrings;

const char *owned_copy(const char *text)
{
    std::unique_ptr<char, FreeDeleter> copy(strdup(text));
    if (!copy)
        throw std::bad_alloc();
    gListStrings->push_back(std::move(copy));
    return gListStrings->back().get();
}

void clear_lists()
{
    for (auto &entry : mode_list)
        entry = nullptr;
    for (auto &entry : source_list)
        entry = nullptr;
    for (auto &entry : paperSize_list)
        entry = nullptr;
    gListStrings->clear();
}

void build_lists()
{
    clear_lists();
    mode_list[0] = TL("Color");
    mode_list[1] = TL("Gray");
    mode_list[2] = owned_copy(TL("Black & White"));

    if (gIsSimpleScanApp) {
        // simple-scan style clients match the source names themselves.
        source_list[0] = owned_copy("Flatbed");
        source_list[1] = owned_copy("Automatic Document Feeder");
    } else {
        source_list[0] = owned_copy(TL("Flatbed"));
        source_list[1] = owned_copy(TL("Automatic Document Feeder"));
    }
    if (strcmp(gApplicationName, "EFileApp") == 0)
        source_list[1] = owned_copy(TL("ADF"));

    static const char *const kPaperSizes[] = {
        N_("Full Size"),
        N_("A4 (210 x 297 mm)"),
        N_("Letter (8.5 x 11 in)"),
        N_("A5 (148 x 210 mm)"),
        N_("B5 (182 x 257 mm)"),
        N_("4x6 in"),
        N_("Custom"),
    };
    int i = 0;
    for (const char *name : kPaperSizes)
        paperSize_list[i++] = owned_copy(TL(name));
}

// Opens the log on the trigger file, never through a symbolic link. Only a
// regular file will do, as the opened descriptor shows: a FIFO or a device
// placed there by anyone who can write to /tmp would hang or feed every
// front end. The open itself does not wait (a FIFO without a reader), and
// the file is emptied only once it is known to be a regular one.
void start_debug_log()
{
    struct stat st;
    if (lstat(TAMRIK_DEBUG_TRIGGER, &st) != 0 || S_ISLNK(st.st_mode))
        return;
    FILE *stream = nullptr;
    const int fd =
        open(TAMRIK_DEBUG_TRIGGER, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 && flags != -1 &&
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            stream = fdopen(fd, "w+");
        if (stream == nullptr)
            close(fd);
    }
    debug_file = stream;
    px_dbg_start(stream, stream, stream);
}

void recognise_client()
{
    const pid_t pid = getpid();
    DBG_INFO("get PID=%d\n", pid);

    char path[1024] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) < 1)
        DBG_INFO("Fail to get process path!\n");

    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        DBG_INFO("Current process id: %d\n", pid);
        DBG_INFO("Current process name: \n");
        DBG_INFO("Current process path: %s\n", path);
        return;
    }
    const char *name = slash + 1;
    DBG_INFO("Current process id: %d\n", pid);
    DBG_INFO("Current process name: %s\n", name);
    DBG_INFO("Current process path:%s\n", path);
    snprintf(gApplicationName, sizeof gApplicationName, "%s", name);

    if (strncmp(name, "simple-scan", 11) == 0 || strncmp(name, "wps", 3) == 0) {
        gIsSimpleScanApp = true;
        DBG_INFO("Current process is Simple-Scan style!\n");
    }
}

} // namespace

extern "C" {

const char *TL(const char *text)
{
    if (strcmp(gApplicationName, "EFileApp") == 0 || strstr(gApplicationName, "office") != nullptr)
        return text;
    if (text == nullptr)
        return "";
    return dcgettext(TAMRIK_TEXT_DOMAIN, text, LC_MESSAGES);
}

SANE_Status sane_tamrik_init(SANE_Int *version_code, SANE_Auth_Callback /*authorize*/)
{
    try {
        start_debug_log();
        DBG_INFO("Run into sane_init\n");
        if (version_code != nullptr)
            *version_code = TAMRIK_VERSION_CODE;
        DBG_INFO("***Tamrik SANE Driver***\n");
        InitThresholdTable();
        recognise_client();
        build_lists();
        return Drv_init(nullptr) != SCAN_STATUS_GOOD ? SANE_STATUS_INVAL : SANE_STATUS_GOOD;
    } catch (const std::bad_alloc &) {
        clear_lists();
        return SANE_STATUS_NO_MEM;
    }
}

void sane_tamrik_exit(void)
{
    DBG_INFO("Run into sane_exit\n");
    Drv_exit();
    clear_lists();
}

SANE_Status sane_tamrik_set_io_mode(SANE_Handle /*handle*/, SANE_Bool /*non_blocking*/)
{
    return SANE_STATUS_UNSUPPORTED;
}

SANE_Status sane_tamrik_get_select_fd(SANE_Handle /*handle*/, SANE_Int * /*fd*/)
{
    return SANE_STATUS_UNSUPPORTED;
}

VELKOR_Scanner PaserFromURI(const char * /*deviceName*/)
{
    VELKOR_Scanner record = {};
    record.vendor_id = vid_velkor;
    record.product_id = 0x2001;
    record.interface = 0;
    snprintf(record.serial, sizeof record.serial, "%s", "VK0000000001");
    return record;
}

} // extern "C"
