// Small JPEG files made with the library's own compressor, for the decoding
// tests and benchmarks.
#ifndef TAMRIK_TESTS_JPEG_FIXTURE_H
#define TAMRIK_TESTS_JPEG_FIXTURE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <jpeglib.h>

namespace fixture
{

// Compresses 8-bit pixels (1 = grayscale, 3 = RGB, 4 = CMYK) into a JPEG
// stream.
inline std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, unsigned int width,
                                        unsigned int height, int components, int quality = 90,
                                        bool progressive = false)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 4 ? JCS_CMYK : components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t(width) * components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(pixels.data()) + stride * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Offset of the n-th marker 0xFF code (n from 0), or npos.
inline size_t find_marker(const std::vector<uint8_t> &bytes, uint8_t code, int n = 0)
{
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == code && n-- == 0)
            return i;
    return std::string::npos;
}

} // namespace fixture

#endif
