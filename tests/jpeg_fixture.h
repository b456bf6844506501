/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Small JPEG files made with the library's own compressor, for the decoding
// tests and benchmarks.
#ifndef TAMRIK_TESTS_JPEG_FIXTURE_H
#define TAMRIK_TESTS_JPEG_FIXTURE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace fixture
{

// How a test stream is written.
struct JpegOptions {
    int quality = 90;
    bool progressive = false;
    // The JFIF density: unit (0 none, 1 per inch, 2 per centimetre) and values.
    UINT8 density_unit = 0;
    UINT16 x_density = 1, y_density = 1;
    // Marker segments written after the header, before the image data: the
    // marker code (JPEG_APP0 + n, JPEG_COM) and the payload.
    std::vector<std::pair<int, std::vector<uint8_t>>> markers;
};

// Compresses 8-bit pixels (1 = grayscale, 3 = RGB, 4 = CMYK) into a JPEG
// stream.
inline std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, unsigned int width,
                                        unsigned int height, int components,
                                        const JpegOptions &options)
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
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.density_unit = options.density_unit;
    cinfo.X_density = options.x_density;
    cinfo.Y_density = options.y_density;
    if (options.progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (const auto &m : options.markers)
        jpeg_write_marker(&cinfo, m.first, m.second.data(), (unsigned int)m.second.size());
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

inline std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, unsigned int width,
                                        unsigned int height, int components, int quality = 90,
                                        bool progressive = false)
{
    JpegOptions options;
    options.quality = quality;
    options.progressive = progressive;
    return encode_jpeg(pixels, width, height, components, options);
}

// Decodes a whole stream from memory the plain way: the pixels, rows one
// after another. For streams the library decodes without a fatal error.
inline std::vector<uint8_t> decode_jpeg(const std::vector<uint8_t> &bytes)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * cinfo.output_components;
    std::vector<uint8_t> pixels(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pixels;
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
