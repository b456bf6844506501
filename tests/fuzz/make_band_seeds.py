#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""Writes the seed corpus of fuzz_band_decode: small grey and colour JPEG
streams (made with cjpeg, one with a comment marker from wrjpgcom) cut into
bands, and the band faults the decoder must survive.

    python3 tests/fuzz/make_band_seeds.py tests/fuzz/corpus/fuzz_band_decode
"""
import os
import subprocess
import sys
import tempfile


def jpeg(width, height, channels, quality=75, comment=None, progressive=False):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "in.pnm")
        with open(raw, "wb") as f:
            f.write(b"P%d\n%d %d\n255\n" % (5 if channels == 1 else 6, width, height))
            for y in range(height):
                for x in range(width):
                    v = (x * 255 // max(1, width - 1)) ^ (y * 7 & 0xFF)
                    f.write(bytes([v] * channels if channels == 1 else [v, 255 - v, y & 0xFF]))
        args = ["cjpeg", "-quality", str(quality)] + (["-progressive"] if progressive else [])
        data = subprocess.run(args + [raw], check=True, capture_output=True).stdout
        if comment is not None:
            data = subprocess.run(["wrjpgcom", "-comment", comment], input=data, check=True,
                                  capture_output=True).stdout
        return data


def band(code, payload, length=None):
    length = len(payload) if length is None else length
    return bytes([code, length & 0xFF, length >> 8 & 0xFF]) + payload


def bands(stream, size, end=True):
    out = b"".join(band(0, stream[i:i + size]) for i in range(0, len(stream), size))
    return out + (band(1, b"") if end else b"")


def main(folder):
    grey = jpeg(64, 48, 1)
    colour = jpeg(40, 30, 3)
    marked = jpeg(32, 24, 1, comment="x" * 3000)  # a marker longer than a band below
    progressive = jpeg(48, 32, 3, progressive=True)
    seeds = {
        "grey-three-bands": b"\x00\x00" + bands(grey, len(grey) // 3 + 1),
        "grey-on-worker": b"\x01\x00" + bands(grey, 700),
        "colour-small-bands": b"\x00\x00" + bands(colour, 97),
        "colour-cancel-at-line-9": b"\x03\x09" + bands(colour, 500),
        "comment-marker-across-bands": b"\x00\x00" + bands(marked, 1000),
        "progressive": b"\x00\x00" + bands(progressive, 4096),
        "failure-mid-stream": b"\x00\x00" + band(0, grey[:300]) + band(2, b""),
        "zero-byte-band": b"\x00\x00" + band(0, grey[:300]) + band(0, b"") + bands(grey[300:], 400),
        "oversized-band": b"\x00\x00" + band(0, grey[:300]) + band(0, grey[300:400], 40000),
        "no-end-band": b"\x00\x00" + bands(grey, 512, end=False),
        "not-a-jpeg": b"\x00\x00" + band(0, b"GIF89a" + bytes(200)) + band(1, b""),
        "truncated": b"\x01\x00" + band(0, colour[: len(colour) // 2]) + band(1, b""),
    }
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
