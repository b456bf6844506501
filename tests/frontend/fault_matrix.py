#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""The fault matrix: scanimage against a misbehaving simulated printer.

    fault_matrix.py BUILD_DIR [--transport net|usb]... [--group G]...
                    [--jobs N] [--markdown FILE] [--table FILE]

Each row of the table (fault_matrix.table) is one fault at one place, run
over each transport asked for (both by default). Every cell runs in a test
bed of its own (fault_cell.sh, which sources testbed.sh), the cells side by
side (--jobs at a time): the simulator starts with the row's flags and an
events file, scanimage scans once and must end with the row's exit status
and SANE status text; then the device must be unlocked and its channel
closed (the events file says so), and a second, clean scan of the same
simulator instance must give the chart. Nothing may
crash: no signal, no sanitizer report, in scanimage or the simulator. A run
still going 30 s after its bound has hung and fails the cell; the time of
each run is reported beside its bound, not asserted.

Prints one line per cell and exits 1 when any cell failed, 77 when the test
bed cannot be made (no root). --markdown writes the results as a table
into FILE, between its "<!-- fault-matrix -->" and "<!-- /fault-matrix -->"
lines when it has them (docs/fault-matrix.md).

    fault_matrix.py --cell BUILD_DIR TRANSPORT CELL_JSON

is what fault_cell.sh runs inside the test bed: one cell, its result as a
line "RESULT {json}" on standard output."""
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TRANSPORTS = ("net", "usb")
# A run still going this long after its bound has hung: it is ended and the
# cell fails. The bound itself is reported, not asserted.
HANG_MARGIN = 30

# Columns of the table file, "|" between them.
COLUMNS = ("group", "fault", "where", "flags", "scan", "action", "exit", "status", "bound")


def read_table(path):
    rows = []
    for number, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        cells = [c.strip() for c in line.split("|")]
        if len(cells) != len(COLUMNS):
            raise SystemExit("%s:%d: %d columns, not %d" % (path, number, len(cells), len(COLUMNS)))
        row = dict(zip(COLUMNS, cells))
        row["exit"] = int(row["exit"])
        row["bound"] = float(row["bound"])
        row["line"] = number
        rows.append(row)
    return rows


# --- one cell, inside its test bed ---------------------------------------------

SCAN_FLATBED = ["--format=pnm", "--mode", "Gray", "--resolution", "300", "-x", "100", "-y", "100"]
SCAN_FEEDER = ["--format=pnm", "--source", "Automatic Document Feeder", "--mode", "Gray",
               "--resolution", "100", "-x", "150", "-y", "150"]
# The clean scan after the cell: the chart, small.
SCAN_NEXT = ["--format=pnm", "--mode", "Gray", "--resolution", "100", "-x", "60", "-y", "50"]


class Events:
    """The simulator's events file, read as it grows."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return [l.split(" ", 1)[1].strip() for l in f if " " in l]
        except FileNotFoundError:
            return []

    def has(self, word, after=0):
        return any(l.split(" ")[0] == word for l in self.lines()[after:])

    def state(self):
        """(locked, open) as the events leave them."""
        locked = opened = False
        for l in self.lines():
            word = l.split(" ")[0]
            if word == "lock":
                locked = True
            elif word == "unlock":
                locked = False
            elif word == "open":
                opened = True
            elif word == "close":
                opened = False
        return locked, opened

    def settled(self, wait):
        """Waits up to `wait` seconds for the device unlocked and closed."""
        end = time.monotonic() + wait
        while True:
            locked, opened = self.state()
            if (not locked and not opened) or time.monotonic() > end:
                return not locked, not opened
            time.sleep(0.05)


def start_sim(transport, flags, events_path, out_path):
    build = os.environ["BUILD_DIR"]
    base = ["--busy", "0", "--warmup", "0", "--events", events_path]
    if transport == "net":
        cmd = [build + "/tools/tamrik-sim", "--bind", "0.0.0.0"] + base + flags
    else:
        cmd = [build + "/tests/tamrik-sim-usb", "--usb", "--no-tcp", "--no-snmp",
               "--serial", "TM4010F-USB-0001"] + base + flags
    out = open(out_path, "w")
    sim = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    env = dict(os.environ)
    preload = [p for p in [os.environ.get("TB_ASAN", "")] if p]
    end = time.monotonic() + 10
    while True:
        text = open(out_path).read()
        if transport == "net" and "scan channel on" in text:
            uri = "socket://10.77.60.1"
            break
        m = re.search(r"USB device (usb:\S+) in UMOCKDEV_DIR=(\S+)", text)
        if transport == "usb" and m and os.path.isdir(m.group(2)):
            uri = m.group(1)
            preload.append("libumockdev-preload.so.0")
            env["UMOCKDEV_DIR"] = m.group(2)
            break
        if sim.poll() is not None or time.monotonic() > end:
            raise RuntimeError("the simulator did not start: " + text)
        time.sleep(0.05)
    env["LD_PRELOAD"] = ":".join(preload)
    return sim, uri, env


def sane_status(text):
    """The last 'scanimage: sane_X: STATUS' message, or ''."""
    found = re.findall(r"scanimage: (?:sane_\w+|open of device \S+ failed): (.*)", text)
    return found[-1].strip() if found else ""


def crashed(rc, text):
    if rc < 0 or rc >= 128:
        return "killed by signal %d" % (-rc if rc < 0 else rc - 128)
    for mark in ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                 "LeakSanitizer", "Segmentation fault"):
        if mark in text:
            return mark
    return ""


def run_scanimage(env, uri, args, out_path, limit, events=None, sigint_on=None):
    """Runs scanimage; returns (rc, seconds, output, hung)."""
    cmd = ["env", "--default-signal=INT", "scanimage", "-d", "tamrik:" + uri] + args
    started = time.monotonic()
    with open(out_path, "w") as out:
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        sent = False
        hung = False
        while proc.poll() is None:
            if sigint_on and not sent and events.has(sigint_on):
                proc.send_signal(signal.SIGINT)
                sent = True
            if time.monotonic() - started > limit:
                proc.kill()
                hung = True
                proc.wait()
                break
            time.sleep(0.02)
    seconds = time.monotonic() - started
    return proc.returncode, seconds, open(out_path, errors="replace").read(), hung


def read_tail(path, size=8000):
    try:
        return open(path, errors="replace").read()[-size:]
    except OSError:
        return ""


def chart_ok(path, width, height):
    """The simulator's chart in gray, of this size (scan_checks.py)."""
    check = subprocess.run(["/usr/bin/python3", HERE + "/scan_checks.py", "chart", path,
                            str(width), str(height), "gray"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return check.returncode == 0


def expected_pages(row):
    """Pages a run keeps: the sheets before a feeder fault, else one for a good scan."""
    m = re.search(r"--(?:jam|cover-open)-at (\d+)", row["flags"])
    if m:
        return int(m.group(1)) - 1
    return 1 if row["exit"] == 0 else None


def cell_main(argv):
    build, transport, cell = argv[0], argv[1], json.loads(argv[2])
    tb = os.environ["TB_DIR"]
    result = {"ok": False, "details": []}
    events = Events(tb + "/events")
    # The backend's debug log, private to the test bed.
    open("/tmp/velkor_sane", "w").close()
    sim = None
    try:
        sim, uri, env = start_sim(transport, cell["flags"].split(), events.path, tb + "/sim.out")
        args = list(SCAN_FEEDER if cell["scan"] == "feeder" else SCAN_FLATBED)
        if cell["scan"] == "feeder":
            os.mkdir(tb + "/batch")
            args.append("--batch=" + tb + "/batch/page%d.pnm")
        else:
            args += ["-o", tb + "/page.pnm"]
        sigint_on = "hold" if cell["action"] == "sigint-on-hold" else None
        # Well past its bound a run counts as hung and is ended.
        rc, seconds, text, hung = run_scanimage(env, uri, args, tb + "/scan.out",
                                                cell["bound"] + HANG_MARGIN, events, sigint_on)
        result.update(exit=rc, seconds=round(seconds, 1), status=sane_status(text),
                      hung=hung, crash=crashed(rc, text))
        if sigint_on:
            result["signalled"] = "received signal 2" in text
        unlocked, closed = events.settled(10)
        result.update(unlocked=unlocked, closed=closed)
        # A page that scanimage took as good must be the chart; a feeder
        # batch keeps the sheets before the one that failed.
        if cell["scan"] == "feeder":
            pages = sorted(os.listdir(tb + "/batch"))
            result["pages"] = len(pages)
            result["pages_ok"] = all(chart_ok(tb + "/batch/" + p, 590, 590) for p in pages)
        elif rc == 0:
            result["pages"] = 1
            result["pages_ok"] = chart_ok(tb + "/page.pnm", 1181, 1181)
        result["details"].append("scan output:\n" + text[-3000:])

        # The backend's log of the scan, apart from the next one's.
        result["log_tail"] = read_tail("/tmp/velkor_sane")
        open("/tmp/velkor_sane", "w").close()

        # Someone clears the jam or shuts the cover before the next scan.
        if cell["action"] == "clear-feeder":
            mark = len(events.lines())
            for _ in range(100):
                sim.send_signal(signal.SIGUSR1)
                time.sleep(0.05)
                if events.has("feeder-cleared", mark):
                    break
        rc2, seconds2, text2, hung2 = run_scanimage(env, uri, SCAN_NEXT + ["-o", tb + "/next.pnm"],
                                                    tb + "/next.out", 60)
        result["next_ok"] = rc2 == 0 and not hung2 and chart_ok(tb + "/next.pnm", 236, 196)
        result["next_seconds"] = round(seconds2, 1)
        if not result["next_ok"]:
            result["details"].append("next scan (exit %d):\n%s" % (rc2, text2[-3000:]))
        crash2 = crashed(rc2, text2)
        if crash2:
            result["crash"] = result["crash"] or "next scan: " + crash2
        unlocked2, closed2 = events.settled(10)
        result["next_unlocked"] = unlocked2 and closed2
    except Exception as e:  # reported as the cell's failure
        result["details"].append("runner: %r" % e)
    finally:
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
            sim_text = read_tail(tb + "/sim.out")
            result["sim_crash"] = crashed(sim.returncode, sim_text)
            if result["sim_crash"]:
                result["details"].append("simulator output:\n" + sim_text)
    result["events"] = events.lines()[-60:]
    result["next_log_tail"] = read_tail("/tmp/velkor_sane")
    print("RESULT " + json.dumps(result))
    return 0


# --- the matrix ------------------------------------------------------------------

def judge(row, r):
    """What is wrong with a cell's result, as a list of texts."""
    wrong = []
    if "exit" not in r:
        return ["did not run: " + "; ".join(r.get("details", []))]
    if r.get("crash"):
        wrong.append("crash: " + r["crash"])
    if r.get("sim_crash"):
        wrong.append("simulator: " + r["sim_crash"])
    if r.get("hung"):
        wrong.append("hung: ended after %.0f s" % r["seconds"])
    if r["exit"] != row["exit"]:
        wrong.append("exit status %d, not %d" % (r["exit"], row["exit"]))
    expected = "" if row["status"] == "-" else row["status"]
    if r["status"] != expected:
        wrong.append("status '%s', not '%s'" % (r["status"], expected))
    want = expected_pages(row)
    if want is not None and r.get("pages") != want:
        wrong.append("%s pages kept, not %d" % (r.get("pages"), want))
    if r.get("pages") and not r.get("pages_ok"):
        wrong.append("a page kept is not the chart")
    if r.get("signalled") is False:
        wrong.append("the interrupt did not reach scanimage")
    if not r.get("unlocked"):
        wrong.append("device left locked")
    if not r.get("closed"):
        wrong.append("channel left open")
    if not r.get("next_ok"):
        wrong.append("next scan failed")
    elif not r.get("next_unlocked"):
        wrong.append("next scan left the device locked or open")
    return wrong


def over_bound(row, r):
    return "exit" in r and not r.get("hung") and r["seconds"] > row["bound"]


def run_cell(build, transport, row):
    cell = {k: row[k] for k in ("flags", "scan", "action", "bound")}
    proc = subprocess.run(["sh", HERE + "/fault_cell.sh", build, transport, json.dumps(cell)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    if proc.returncode == 77:
        return None
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {"details": ["test bed (exit %d): %s" % (proc.returncode, proc.stdout[-3000:])]}


def markdown(results, path):
    out = ["| fault | where | transport | scanimage status (exit) | time, s (bound) "
           "| unlocked, closed | next scan | result |",
           "|---|---|---|---|---|---|---|---|"]
    for row, transport, r, wrong in results:
        if "exit" not in r:
            out.append("| %s | %s | %s | - | - | - | - | did not run |"
                       % (row["fault"], row["where"], transport))
            continue
        status = r["status"] or "(none)"
        out.append("| %s | %s | %s | %s (%d) | %.1f (%.0f)%s | %s | %s | %s |" % (
            row["fault"], row["where"], transport, status, r["exit"], r["seconds"], row["bound"],
            ", over its bound" if over_bound(row, r) else "",
            "yes" if r.get("unlocked") and r.get("closed") else "no",
            "good, %.1f s" % r["next_seconds"] if r.get("next_ok") else "failed",
            "pass" if not wrong else "FAIL: " + "; ".join(wrong)))
    out.append("")
    out.append("%d cells, %d passed." % (len(results), sum(1 for x in results if not x[3])))
    table = "\n".join(out) + "\n"
    # The table goes between the markers of a page that has them.
    begin, end = "<!-- fault-matrix -->\n", "<!-- /fault-matrix -->\n"
    try:
        page = open(path).read()
    except FileNotFoundError:
        page = ""
    if begin in page and end in page:
        head, rest = page.split(begin, 1)
        tail = rest.split(end, 1)[1]
        page = head + begin + table + end + tail
    else:
        page = begin + table + end
    with open(path, "w") as f:
        f.write(page)


def main(argv):
    if argv and argv[0] == "--cell":
        return cell_main(argv[1:])
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--transport", action="append", choices=TRANSPORTS)
    ap.add_argument("--group", action="append")
    ap.add_argument("--jobs", type=int, default=12)
    ap.add_argument("--table", default=HERE + "/fault_matrix.table")
    ap.add_argument("--markdown")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args(argv)
    build = os.path.abspath(a.build)
    rows = [r for r in read_table(a.table) if not a.group or r["group"] in a.group]
    if not rows:
        raise SystemExit("no rows for groups %s" % a.group)
    cells = [(row, t) for row in rows for t in (a.transport or TRANSPORTS)]
    started = time.monotonic()
    # The slowest cells first, so that they overlap the others.
    order = sorted(range(len(cells)), key=lambda i: -cells[i][0]["bound"])
    results = [None] * len(cells)
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = {pool.submit(run_cell, build, cells[i][1], cells[i][0]): i for i in order}
        for f in concurrent.futures.as_completed(futures):
            results[futures[f]] = f.result()
    if any(r is None for r in results):
        print("SKIP: the front-end test bed needs root for its namespaces")
        return 77
    failed = 0
    table = []
    for (row, transport), r in zip(cells, results):
        wrong = judge(row, r)
        table.append((row, transport, r, wrong))
        line = "%-4s %-34s %-12s exit %-3s %-34s %6s s  %s" % (
            transport, row["fault"], row["where"], r.get("exit", "-"),
            "'%s'" % r.get("status", ""), r.get("seconds", "-"),
            "ok" if not wrong else "FAIL: " + "; ".join(wrong))
        print(line)
        if over_bound(row, r):
            print("    note: took %.1f s, past its bound of %.0f s" % (r["seconds"], row["bound"]))
        if wrong:
            failed += 1
        if wrong or a.verbose:
            for d in r.get("details", []):
                print("    " + d.replace("\n", "\n    "))
            print("    events: " + " / ".join(r.get("events", [])))
            if wrong:
                for what, key in (("scan", "log_tail"), ("next scan", "next_log_tail")):
                    print("    backend log of the %s (end):\n      " % what +
                          r.get(key, "").replace("\n", "\n      "))
    print("%d cells, %d failed, %.0f s" % (len(cells), failed, time.monotonic() - started))
    if a.markdown:
        markdown(table, a.markdown)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
