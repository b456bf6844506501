// Writes the synthetic scanned A4 page of the benchmarks (page_fixture.h) as
// a device sends it: a baseline colour JPEG of quality 85.
//   bench-page-jpeg DPI FILE
#include <stdio.h>
#include <stdlib.h>

#include "jpeg_fixture.h"
#include "page_fixture.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: bench-page-jpeg DPI FILE\n", stderr);
        return 2;
    }
    const unsigned int dpi = static_cast<unsigned int>(atoi(argv[1]));
    if (dpi < 50 || dpi > 1200) {
        fputs("bench-page-jpeg: DPI from 50 to 1200\n", stderr);
        return 2;
    }
    const bench_page::Size size = bench_page::a4(dpi);
    const auto page = bench_page::make_page(size, 3, dpi);
    if (!fixture::write_file(argv[2], fixture::encode_jpeg(page, size.width, size.height, 3, 85))) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
