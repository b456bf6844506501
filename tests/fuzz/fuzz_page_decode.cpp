// velkor_sane_decompress on any bytes as the page file: the input is written
// to a file in a private folder and decoded into a zeroed handle, whose page
// block is released afterwards.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <jpeglib.h>

#include <string>

#include "core/scan/sane_decode.h"

namespace
{

std::string gFolder;
std::string gPagePath;

void remove_folder()
{
    unlink(gPagePath.c_str());
    rmdir(gFolder.c_str());
}

struct QuietError {
    jpeg_error_mgr std;
    jmp_buf escape;
};

[[noreturn]] void quiet_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<QuietError *>(cinfo->err)->escape, 1);
}

void no_message(j_common_ptr) {}

// The pixel count the file's frame header declares, or 0 when the header
// cannot be read (the decode then fails on its own, before any page block).
uint64_t declared_pixels(const uint8_t *data, size_t size)
{
    jpeg_decompress_struct cinfo;
    QuietError err;
    cinfo.err = jpeg_std_error(&err.std);
    err.std.error_exit = quiet_exit;
    err.std.output_message = no_message;
    jpeg_create_decompress(&cinfo);
    uint64_t pixels = 0;
    if (setjmp(err.escape) == 0) {
        jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK)
            pixels = uint64_t(cinfo.image_width) * cinfo.image_height;
    }
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

// A frame header may declare up to 65535 x 65535 pixels. The decode then
// asks for a page block of that size (up to 12 GiB for RGB) and the library
// for its own buffers, both legitimately: the block is the page. Such
// requests trip the fuzzer's memory limit without showing a fault, so
// inputs above 16 Mpixel (a 48 MiB RGB block; an A4 page at 300 dpi has
// 8.7 Mpixel) are not decoded here.
constexpr uint64_t kMostPixels = uint64_t(16) << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tamrik-fuzz-decode.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        perror("fuzz_page_decode: mkdtemp");
        abort();
    }
    gFolder = folder;
    gPagePath = folder + "/page.jpg";
    atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (declared_pixels(data, size) > kMostPixels)
        return -1;

    FILE *f = fopen(gPagePath.c_str(), "wb");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror("fuzz_page_decode: page file");
        abort();
    }

    velkor_scanner_t handle;
    memset(&handle, 0, sizeof handle);
    const SCAN_Status status = velkor_sane_decompress(&handle, gPagePath.c_str());
    const VELKOR_IMAGE_RAW &img = handle.src_img;
    if (status == SCAN_STATUS_GOOD) {
        // A whole page of one or three samples per pixel; its last byte is
        // inside the block.
        if (img.img_data == nullptr || img.img_width == 0 || img.img_height == 0 ||
            (img.img_channel != 1 && img.img_channel != 3))
            abort();
        const size_t bytes = size_t(img.img_width) * img.img_height * img.img_channel;
        volatile unsigned char last = img.img_data[bytes - 1];
        (void)last;
    } else if (img.img_data != nullptr || img.img_width != 0 || img.img_height != 0 ||
               img.img_channel != 0) {
        abort(); // a failed decode leaves the image as it was
    }
    free(img.img_data);
    return 0;
}
