# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# A desktop for front ends inside the test bed: a virtual X server with a
# window manager, front ends started as root or as the user nobody, keys,
# typing and clicks sent to them, screenshots, and waits for what a test
# expects (a file, a line of the simulator's events, of the debug log or of
# the front end's own log, a screen that changes).
#
# Use, in a test script run as `sh SCRIPT BUILD_DIR`, after the test bed:
#
#     BUILD_DIR=$1
#     . "$(dirname "$0")/testbed.sh"
#     . "$(dirname "$0")/desktop.sh"
#     ds_net_start                        # tb_net_start with $DS_EVENTS
#     ds_start                            # Xvfb and openbox; DISPLAY is set
#     ds_simple_scan_start                # simple-scan -d, the printer listed
#     ds_simple_scan_scan ctrl+1          # scan a page
#     ds_wait_events 'page-end 1 flag 0'
#     ds_simple_scan_save "$DS_WORK/page.png"
#     ds_check_chart "$DS_WORK/page.png" 2551 3507 color
#
# Everything a test leaves for a person to look at goes to DS_OUT, a folder
# in the build folder that outlives the test bed's private /tmp: numbered
# screenshots (NN-NAME.png), the front ends' logs (NAME.log), the simulator's
# events and, on failure, the backend's debug log. A failure (ds_fail, and
# every wait that times out) takes a last screenshot and prints the tails of
# the logs and the path of DS_OUT.
#
# What is set for the script:
#   DS_OUT     the kept folder, $BUILD_DIR/tests/desktop/SCRIPT_NAME unless
#              set before (its screenshots, logs and texts of an earlier run
#              removed first)
#   DS_WORK    a scratch folder that root and nobody can both write
#   DS_EVENTS  the simulator's events file (ds_net_start)
#   DS_HOME    the front ends' home folder (owned by nobody, readable by all)
#   DISPLAY    the virtual X server (ds_start)
#   DS_PID     the pid of the front end that ds_run started last
#   DS_WIN     the window that ds_window found last
#
# Functions (SECONDS is a time-out, default 30):
#   ds_now                    the seconds since the start (two decimals)
#   ds_note TEXT              print TEXT with the seconds since the start
#   ds_fail TEXT              screenshot, logs, FAIL: TEXT, exit 1
#   ds_wait SECONDS WHAT CMD  run CMD every 0.1 s until it succeeds
#   ds_wait_file PATH [S]     PATH exists, is not empty, and stopped growing
#   ds_wait_events PAT [S]    the simulator's events show a line matching PAT
#   ds_wait_log PAT [S]       the backend's debug log shows PAT
#   ds_wait_fe_log NAME PAT [S]  the front end NAME's log shows PAT
#   ds_net_start [FLAGS]      the network printer, with an events file
#   ds_start                  Xvfb on a free display, then openbox
#   ds_run NAME USER CMD      start CMD as USER (root or nobody), log NAME.log
#   ds_stop PID               end PID (TERM, then KILL after 5 s) and reap it
#   ds_window NAME [S]        find a visible window whose title matches NAME
#                             (fails at once when the front end has ended)
#   ds_focus [WIN]            raise and focus WIN (default DS_WIN)
#   ds_key KEYS...            press keys (xdotool names: ctrl+s, Return, ...)
#   ds_type TEXT              type TEXT into the focused field
#   ds_click X Y              click the left button at X,Y of the screen
#   ds_key_until FILE PAT KEYS  press KEYS until FILE has one more PAT line
#   ds_shot NAME [WIN]        screenshot of the screen (or of window WIN) to
#                             DS_OUT/NN-NAME.png, print its path
#   ds_wait_shot_change NAME [S]  screenshots until one differs from the last
#   ds_shots_until PAT NAME [STEP]  a screenshot every STEP s (default 1)
#                             until the events show PAT (at most 120)
#   ds_check_chart FILE W H MODE [REPEAT [BITS]]  the saved page shows the
#                             simulator's chart (scan_checks.py chart)
#   ds_events_in_order PAT... the events show lines matching PATs in order
#   ds_one_page_job           the events show one job of one page: a lock,
#                             the page to its end, an unlock
#   ds_language LL_CC         front ends started later speak that language
#   ds_simple_scan_set KEY VALUE  a simple-scan preference (before its start)
#   ds_simple_scan_start [ARGS]   start simple-scan -d, wait until it lists
#                             the printer, focus its window
#   ds_simple_scan_scan KEYS  press KEYS (ctrl+1: a page, ctrl+f: the
#                             feeder) until simple-scan asks for a scan
#   ds_simple_scan_page       ctrl+1, until the page is in (the device ended
#                             page 1 and simple-scan read it to its end)
#   ds_simple_scan_stop       Stop (Escape) in the main window
#   ds_simple_scan_save PATH  ctrl+s, type PATH into the save dialog, Enter;
#                             the suffix picks the format (.png, .jpg), not
#                             the dialog's File format; PATH must be new
#   ds_xsane_start DEVICE FILE [ARGS]  xsane as nobody in save mode, each
#                             scan saved to FILE (name-001.png, counted up)
#   ds_xsane_scan             start a scan in xsane's main window (ctrl+Return)
#                             until the printer is asked
#   ds_xsane_stop             Cancel (Escape) in xsane's main window
#   ds_xsane_saved PATH       xsane says it saved PATH, and PATH is complete
#   ds_xsane_field N VALUE OPTION  type VALUE into the N-th field of xsane's
#                             Standard options window (its keyboard order:
#                             1 Page Size, 2 page width, 3 page height, 4
#                             tl-x, 5 tl-y, 6 br-x, 7 br-y), until the
#                             backend was asked to set option number OPTION

ds_t0=$(date +%s.%N)
ds_shots=0
ds_pids=""
DS_WIN=""
DS_PID=""
DS_EVENTS="$TB_DIR/events"
DS_OUT="${DS_OUT:-$BUILD_DIR/tests/desktop/$(basename "$0" .sh)}"
mkdir -p "$DS_OUT"
rm -f "$DS_OUT"/*.png "$DS_OUT"/*.log "$DS_OUT"/*.txt
DS_WORK="$TB_DIR/work"
DS_HOME="$TB_DIR/home"
mkdir -p "$DS_WORK" "$DS_HOME"
chmod 777 "$DS_WORK"
# nobody reads the config folder and owns its home, and loads the backend
# from the test bed (nobody may not enter BUILD_DIR). The debug log belongs
# to the user of the front end that ds_run started last.
chmod 755 "$TB_DIR" "$SANE_CONFIG_DIR"
chown 65534:65534 "$DS_HOME"
tb_share_backend
tb_log_on
export HOME="$DS_HOME" XDG_CONFIG_HOME="$DS_HOME/.config" XDG_CACHE_HOME="$DS_HOME/.cache"
# GSettings in a key file of that home, not in a dconf service.
export GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1

# ds_now: the seconds since the library was sourced.
ds_now() {
    awk -v now="$(date +%s.%N)" -v t0="$ds_t0" 'BEGIN { printf "%.2f", now - t0 }'
}

# ds_note TEXT: TEXT on standard output, after the seconds since the start.
ds_note() {
    printf '[%6s] %s\n' "$(ds_now)" "$*"
}

# ds_fail TEXT: a last screenshot, the logs' last lines, the events and the
# kept folder's contents; then FAIL: TEXT and exit 1.
ds_fail() {
    [ -z "${DISPLAY:-}" ] || ds_shot failure >/dev/null 2>&1 || true
    for f in "$DS_OUT"/*.log; do
        [ -f "$f" ] || continue
        echo "--- last lines of $f"
        tail -n 25 "$f"
    done
    [ ! -f "$DS_EVENTS" ] || { echo "--- events"; cat "$DS_EVENTS"; }
    [ ! -f "$TB_LOG" ] || cp "$TB_LOG" "$DS_OUT/backend-debug.txt"
    echo "--- screenshots and logs in $DS_OUT:"
    ls "$DS_OUT"
    tb_fail "$*"
}

# ds_wait SECONDS WHAT CMD...: runs CMD every 0.1 s until it succeeds; fails
# naming WHAT after SECONDS.
ds_wait() {
    ds_until=$(($(date +%s) + $1))
    ds_what=$2
    shift 2
    until "$@"; do
        [ "$(date +%s)" -lt "$ds_until" ] || ds_fail "timed out waiting for $ds_what"
        sleep 0.1
    done
}

# ds_file_done PATH: PATH is not empty and its size did not change in 0.3 s.
ds_file_done() {
    [ -s "$1" ] || return 1
    ds_size=$(stat -c %s "$1")
    sleep 0.3
    [ "$(stat -c %s "$1")" = "$ds_size" ]
}

# ds_wait_file PATH [SECONDS]: PATH is there and complete.
ds_wait_file() {
    ds_wait "${2:-30}" "the file $1" ds_file_done "$1"
}

# ds_wait_events PATTERN [SECONDS]: the simulator did what PATTERN says.
ds_wait_events() {
    ds_wait "${2:-30}" "the events line '$1'" grep -q -- "$1" "$DS_EVENTS"
}

# ds_wait_log PATTERN [SECONDS]: the backend's debug log shows PATTERN.
ds_wait_log() {
    ds_wait "${2:-30}" "the debug log line '$1'" grep -q -- "$1" "$TB_LOG"
}

# ds_wait_fe_log NAME PATTERN [SECONDS]: the log of front end NAME shows it.
ds_wait_fe_log() {
    ds_wait "${3:-30}" "the $1 log line '$2'" grep -q -- "$2" "$DS_OUT/$1.log"
}

# ds_net_start [FLAGS]: the network printer, ready at once (no busy or
# warming-up answers), telling its events to DS_EVENTS.
ds_net_start() {
    : >"$DS_EVENTS"
    tb_net_start --busy 0 --warmup 0 --events "$DS_EVENTS" "$@"
}

# ds_events_in_order PATTERN...: the events file has lines matching the
# PATTERNs (basic regular expressions) in this order, others in between.
ds_events_in_order() {
    ds_rest=$(cat "$DS_EVENTS")
    for ds_p in "$@"; do
        ds_n=$(echo "$ds_rest" | grep -n -- "$ds_p" | head -n 1 | cut -d: -f1)
        [ -n "$ds_n" ] || ds_fail "the events lack '$ds_p' (in order: $*)"
        ds_rest=$(echo "$ds_rest" | tail -n "+$((ds_n + 1))")
    done
}

# ds_one_page_job: the simulator scanned one page, between a lock and an
# unlock.
ds_one_page_job() {
    ds_events_in_order '^[0-9.]* lock$' 'page-start 1 ' 'page-end 1 flag 0' '^[0-9.]* unlock$'
    [ "$(grep -c page-start "$DS_EVENTS")" = 1 ] || ds_fail "more than one page scanned"
}

# ds_start: the X server and the window manager; DISPLAY names the server.
ds_start() {
    for ds_tool in Xvfb openbox xdotool import compare xprop; do
        command -v "$ds_tool" >/dev/null || { echo "SKIP: $ds_tool is not installed"; exit 77; }
    done
    # The private /tmp has no X sockets yet, so the first free display is
    # found at once; -displayfd tells which one the server took.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$TB_DIR/display" \
        >"$DS_OUT/xvfb.log" 2>&1 &
    ds_pids="$ds_pids $!"
    ds_wait 20 "the X server" test -s "$TB_DIR/display"
    export DISPLAY=":$(cat "$TB_DIR/display")"
    openbox --sm-disable >"$DS_OUT/openbox.log" 2>&1 &
    ds_pids="$ds_pids $!"
    ds_wait 20 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
}

# ds_run NAME USER CMD...: starts CMD in the background as root or nobody,
# its output in DS_OUT/NAME.log; its pid in DS_PID.
ds_run() {
    ds_name=$1 ds_user=$2
    shift 2
    case $ds_user in
    root) ds_uid=0 ;;
    nobody)
        ds_uid=65534
        set -- setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
        ;;
    *) ds_fail "ds_run: no such user $ds_user" ;;
    esac
    # The backend writes its log only into a file of its own user's.
    [ ! -f "$TB_LOG" ] || chown "$ds_uid:$ds_uid" "$TB_LOG"
    "$@" >"$DS_OUT/$ds_name.log" 2>&1 &
    DS_PID=$!
    ds_pids="$ds_pids $DS_PID"
}

# ds_stop PID: ends PID, with SIGKILL when SIGTERM did not end it in 5 s.
ds_stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    ds_i=0
    while kill -0 "$1" 2>/dev/null && [ $ds_i -lt 50 ]; do
        ds_i=$((ds_i + 1))
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Front ends first, then openbox and the X server; then the test bed's own.
ds_cleanup() {
    for ds_p in $(echo "$ds_pids" | tr ' ' '\n' | tac); do
        ds_stop "$ds_p"
    done
    [ ! -f "$DS_EVENTS" ] || cp "$DS_EVENTS" "$DS_OUT/events.txt"
    tb_cleanup
}
trap ds_cleanup EXIT

# ds_find_window NAME: puts the first visible window whose title matches
# into DS_WIN; false when there is none.
ds_find_window() {
    DS_WIN=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$DS_WIN" ]
}

# ds_window_of_live NAME: ds_find_window, failing at once when the front end
# started last has ended.
ds_window_of_live() {
    ds_find_window "$1" && return 0
    [ -z "$DS_PID" ] || kill -0 "$DS_PID" 2>/dev/null || ds_fail "the front end ended (pid $DS_PID)"
    return 1
}

# ds_window NAME [SECONDS]: waits for a window whose title matches NAME.
ds_window() {
    ds_wait "${2:-30}" "a window named '$1'" ds_window_of_live "$1"
}

# ds_focus [WIN]: raises WIN (default DS_WIN) and gives it the keyboard.
ds_focus() {
    xdotool windowactivate --sync "${1:-$DS_WIN}" 2>/dev/null ||
        xdotool windowfocus --sync "${1:-$DS_WIN}"
}

# ds_key KEYS...: presses keys in the window that has the focus.
ds_key() {
    xdotool key --clearmodifiers --delay 50 "$@"
}

# ds_type TEXT: types TEXT in the window that has the focus.
ds_type() {
    xdotool type --clearmodifiers --delay 20 -- "$1"
}

# ds_click X Y: clicks at X,Y of the screen.
ds_click() {
    xdotool mousemove --sync "$1" "$2" click 1
}

# ds_shot NAME [WIN]: a screenshot of the screen or of window WIN.
ds_shot() {
    ds_shots=$((ds_shots + 1))
    ds_last_shot="$DS_OUT/$(printf %02d $ds_shots)-$1.png"
    import -display "$DISPLAY" -window "${2:-root}" "$ds_last_shot"
    echo "$ds_last_shot"
}

# ds_shot_differs NAME: a new screenshot differs from the one before it.
ds_shot_differs() {
    ds_before=$ds_last_shot
    ds_shot "$1" >/dev/null
    ds_diff=$(compare -metric AE "$ds_before" "$ds_last_shot" null: 2>&1 || true)
    [ "${ds_diff%% *}" != 0 ]
}

# ds_wait_shot_change NAME [SECONDS]: waits until the screen changes.
ds_wait_shot_change() {
    [ -n "${ds_last_shot:-}" ] || ds_shot "$1" >/dev/null
    ds_wait "${2:-30}" "the screen to change ($1)" ds_shot_differs "$1"
}

# ds_shots_until PATTERN NAME [STEP]: screenshots STEP seconds apart until
# the events show PATTERN, e.g. while a paced page arrives.
ds_shots_until() {
    ds_k=0
    until grep -q -- "$1" "$DS_EVENTS"; do
        [ $ds_k -lt 120 ] || ds_fail "the events line '$1' while taking screenshots"
        ds_k=$((ds_k + 1))
        ds_shot "$2-$(ds_now)s" >/dev/null
        sleep "${3:-1}"
    done
}

# ds_check_chart FILE WIDTH HEIGHT MODE [ROW_REPEAT [BITS]]: scan_checks.py's
# chart check.
ds_check_chart() {
    /usr/bin/python3 "$(dirname "$0")/scan_checks.py" chart "$@" || ds_fail "the saved page $1"
}

# A locale built from the system's sources into the private /tmp; the
# backend's catalogues from the build folder join the system's folder of the
# language (the backend binds no folder of its own), by a bind mount that
# only this test bed sees.
ds_language() {
    ds_ll=${1%%_*}
    mkdir -p "$TB_DIR/locale" "$TB_DIR/messages-$ds_ll"
    localedef -i "$1" -f UTF-8 "$TB_DIR/locale/$1.UTF-8" 2>/dev/null ||
        [ -d "$TB_DIR/locale/$1.UTF-8" ] || { echo "SKIP: no locale $1 (localedef)"; exit 77; }
    ds_msgs=/usr/share/locale/$ds_ll/LC_MESSAGES
    [ -d "$ds_msgs" ] || { echo "SKIP: no folder $ds_msgs"; exit 77; }
    cp -a "$ds_msgs/." "$TB_DIR/messages-$ds_ll/"
    cp "$BUILD_DIR/locale/$ds_ll/LC_MESSAGES/"*.mo "$TB_DIR/messages-$ds_ll/"
    mount --bind "$TB_DIR/messages-$ds_ll" "$ds_msgs"
    export LOCPATH="$TB_DIR/locale" LANG="$1.UTF-8"
    unset LANGUAGE LC_ALL
}

# ds_simple_scan_set KEY VALUE: a simple-scan preference, in GVariant text
# (strings in single quotes), for the simple-scan started next.
ds_simple_scan_set() {
    gsettings set org.gnome.SimpleScan "$1" "$2"
}

# ds_simple_scan_start [ARGS]: simple-scan -d, once it lists the printer.
# DS_MAIN_TITLE is the main window's title in another language.
ds_simple_scan_start() {
    ds_run simple-scan root simple-scan -d "$@"
    ds_window "${DS_MAIN_TITLE:-Document Scanner}"
    ds_wait_fe_log simple-scan 'Device: name="tamrik:'
    ds_focus
}

# ds_key_until FILE PATTERN KEYS...: presses KEYS in DS_WIN until FILE has
# one more line matching PATTERN. A window takes no keys before it is
# ready, and a key that came too early is lost: it is sent again after 2 s,
# five times at most.
ds_key_until() {
    ds_file=$1 ds_pat=$2
    shift 2
    ds_n0=$(grep -c -- "$ds_pat" "$ds_file" || true)
    for ds_try in 1 2 3 4 5; do
        ds_focus
        ds_key "$@"
        ds_j=0
        while [ $ds_j -lt 20 ]; do
            [ "$(grep -c -- "$ds_pat" "$ds_file" || true)" = "$ds_n0" ] || return 0
            ds_j=$((ds_j + 1))
            sleep 0.1
        done
    done
    ds_fail "the keys $* did not lead to '$ds_pat' in $ds_file"
}

# ds_simple_scan_scan KEYS: simple-scan's log says it asked for a scan.
ds_simple_scan_scan() {
    ds_key_until "$DS_OUT/simple-scan.log" 'Requesting scan' "$@"
}

# ds_simple_scan_page: the first page of the run scanned with ctrl+1, the
# device at its end and simple-scan's reads too.
ds_simple_scan_page() {
    ds_simple_scan_scan ctrl+1
    ds_wait_events 'page-end 1 flag 0'
    ds_wait_fe_log simple-scan 'sane_read .*SANE_STATUS_EOF'
}

# ds_simple_scan_stop: Escape, the key of simple-scan's Stop button.
ds_simple_scan_stop() {
    ds_focus
    ds_key Escape
}

# ds_simple_scan_save PATH: the document saved to PATH through the dialog.
# The save dialog's name field has the focus: its text, selected by ctrl+a,
# is replaced by the typed path. DS_SAVE_TITLE is the dialog's title in
# another language.
ds_simple_scan_save() {
    ds_main=$DS_WIN
    ds_focus
    ds_key ctrl+s
    ds_window "${DS_SAVE_TITLE:-Save As}"
    ds_focus
    ds_key ctrl+a
    ds_type "$1"
    ds_key Return
    ds_wait_fe_log simple-scan "Saving to 'file://$1'"
    ds_wait_file "$1"
    DS_WIN=$ds_main
}

# ds_xsane_start DEVICE FILE [ARGS]: xsane in save mode with the file name
# fixed (no file dialog), as nobody, line-buffered so that its log shows each
# saved file at once. Its main window is titled once the device is open.
ds_xsane_start() {
    ds_device=$1 ds_file=$2
    shift 2
    ds_run xsane nobody stdbuf -oL xsane --save --no-mode-selection --print-filenames \
        --force-filename "$ds_file" "$@" "$ds_device"
    ds_window '^xsane [0-9.]* .*:'
    ds_focus
}

# ds_xsane_scan: ctrl+Return, the key of xsane's Scan button, until the
# printer sees a connection (the scan's start opens one).
ds_xsane_scan() {
    ds_find_window '^xsane [0-9.]* ' || ds_fail "no xsane main window"
    ds_key_until "$DS_EVENTS" ' open$' ctrl+Return
}

# ds_xsane_stop: Escape, the key of xsane's Cancel button.
ds_xsane_stop() {
    ds_find_window '^xsane [0-9.]* ' || ds_fail "no xsane main window"
    ds_focus
    ds_key Escape
}

# xsane prints the name of each file it has written (--print-filenames).
ds_xsane_saved() {
    ds_wait_fe_log xsane "XSANE_IMAGE_FILENAME: $1"
    ds_wait_file "$1"
}

# ds_log_count PATTERN: the debug log's lines matching PATTERN.
ds_log_count() {
    grep -c -- "$1" "$TB_LOG" || true
}

# ds_log_grew PATTERN COUNT: the debug log has more than COUNT lines
# matching PATTERN.
ds_log_grew() {
    [ "$(ds_log_count "$1")" -gt "$2" ]
}

# ds_log_settled: the debug log did not grow in 0.3 s.
ds_log_settled() {
    ds_size=$(stat -c %s "$TB_LOG")
    sleep 0.3
    [ "$(stat -c %s "$TB_LOG")" = "$ds_size" ]
}

# ds_xsane_field N VALUE OPTION: VALUE typed into the N-th field of the
# Standard options window, as a person does with the keyboard: Tab N times
# from a window whose fields have no focus, select the field's text, type,
# Return. A value that changes the area makes xsane read every option again
# and build the window anew, with no field focused: the next field is
# reached the same way. Waits until the backend was asked to set option
# number OPTION and has answered xsane's questions that follow.
ds_xsane_field() {
    ds_n=$1 ds_value=$2 ds_opt=$3
    ds_find_window '^Standard options' || ds_fail "no Standard options window"
    ds_focus
    ds_sets=$(ds_log_count "SET_VALUE, opt=$ds_opt\$")
    ds_i=0
    while [ $ds_i -lt "$ds_n" ]; do
        ds_key Tab
        ds_i=$((ds_i + 1))
    done
    ds_key ctrl+a
    ds_type "$ds_value"
    ds_key Return
    ds_wait 10 "option $ds_opt set to $ds_value" ds_log_grew "SET_VALUE, opt=$ds_opt\$" "$ds_sets"
    ds_wait 10 "xsane to read the options again" ds_log_settled
}
