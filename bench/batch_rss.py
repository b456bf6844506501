#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""Runs a command that scans a feeder batch into numbered files and samples
its resident memory every few milliseconds from /proc.

    batch_rss.py PATTERN COMMAND...

PATTERN is the batch's file name with %d for the sheet number. Prints one
line per sheet: the sheet and the most memory resident while the front end
held it (from the start of the sheet's file to the start of the next)."""
import os
import subprocess
import sys
import time


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    pattern, command = sys.argv[1], sys.argv[2:]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peaks = {}
    sheet = 0
    while proc.poll() is None:
        while os.path.exists(pattern % (sheet + 1)):
            sheet += 1
        rss = rss_kib(proc.pid)  # 0 once the process is gone
        if sheet > 0 and rss > 0:
            peaks[sheet] = max(peaks.get(sheet, 0), rss)
        time.sleep(0.003)
    for n in sorted(peaks):
        print(n, peaks[n])
    return proc.returncode


sys.exit(main())
