#!/bin/sh
# saned serves the backend on loopback (saned.conf allows 127.0.0.1 alone);
# scanimage scans through the net backend. saned reads into a ring buffer of
# its own and asks for what room is left there, usually less than a line: a
# 300 dpi colour line of the full width is 7653 bytes, handed out over several
# reads. The page must still be the test chart, whole and in order, for the
# network printer and the USB printer. saned puts the backend in
# non-blocking mode and waits on its select descriptor: a paced page (a
# block every 50 ms) comes through whole that way too.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

tb_net_start --busy 0 --warmup 0
tb_usb_start --busy 0 --warmup 0

# The server's configuration: the backend alone, clients from 127.0.0.1 only.
server="$TB_DIR/saned-cfg"
mkdir -p "$server/dll.d"
echo tamrik >"$server/dll.conf"
echo 127.0.0.1 >"$server/saned.conf"
# The client's: the net backend alone, asking 127.0.0.1.
client="$TB_DIR/client-cfg"
mkdir -p "$client/dll.d"
echo net >"$client/dll.conf"
printf 'connect_timeout = 3\n127.0.0.1\n' >"$client/net.conf"

SANE_CONFIG_DIR=$server tb_run sh -c 'echo $$ >"$0"; exec saned -l -e -d 5 -b 127.0.0.1 -p 6566' \
    "$TB_DIR/saned.pid" >"$TB_DIR/saned.log" 2>&1 &
saned_shell=$!
stop_saned() {
    [ -s "$TB_DIR/saned.pid" ] && kill -TERM "$(cat "$TB_DIR/saned.pid")" 2>/dev/null || true
    wait "$saned_shell" 2>/dev/null || true
}
trap 'stop_saned; tb_cleanup' EXIT
i=0
until ss -Hltn 'sport = :6566' | grep -q 6566; do
    i=$((i + 1))
    [ $i -lt 100 ] || { cat "$TB_DIR/saned.log"; tb_fail "saned does not listen"; }
    sleep 0.05
done

for uri in "$TB_NET_URI" "$TB_USB_URI"; do
    echo "--- net:127.0.0.1:tamrik:$uri"
    out="$TB_DIR/page.pnm"
    SANE_CONFIG_DIR=$client scanimage -d "net:127.0.0.1:tamrik:$uri" --format=pnm --mode Color \
        --resolution 300 -x 216 -y 30 -o "$out" 2>"$TB_DIR/err" || {
        cat "$TB_DIR/err" "$TB_DIR/saned.log"
        tb_fail "scan through saned"
    }
    /usr/bin/python3 "$checks" chart "$out" 2551 354 color || tb_fail "page through saned"
    rm -f "$out"
done

echo "--- a paced page through saned"
tb_net_stop
tb_net_start --busy 0 --warmup 0 --block-size 8192 --pace 50
tb_log_on
out="$TB_DIR/paced.pnm"
SANE_CONFIG_DIR=$client scanimage -d "net:127.0.0.1:tamrik:$TB_NET_URI" --format=pnm \
    --mode Gray --resolution 300 -x 100 -y 60 -o "$out" 2>"$TB_DIR/err" || {
    cat "$TB_DIR/err" "$TB_DIR/saned.log"
    tb_fail "paced scan through saned"
}
/usr/bin/python3 "$checks" chart "$out" 1181 708 gray || tb_fail "paced page through saned"
grep -q 'Run into sane_set_io_mode, non_blocking=1' "$TB_LOG" || tb_fail "saned did not ask for non-blocking reads"
grep -q 'Run into sane_get_select_fd' "$TB_LOG" || tb_fail "saned did not ask for the select descriptor"
echo PASS
