# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Shared set-up for tests that run real SANE front ends against the backend
# in the build folder. Source it with BUILD_LIBDIR set.
#
# Front ends get a private config folder whose dll.conf names tamrik alone,
# and run in a network namespace of their own, so that nothing they do can
# reach this machine's networks.

FE_CFG=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-fe.XXXXXX")
mkdir -p "$FE_CFG/dll.d"
echo tamrik >"$FE_CFG/dll.conf"
export SANE_CONFIG_DIR="$FE_CFG"
export LD_LIBRARY_PATH="$BUILD_LIBDIR"

# A backend built with AddressSanitizer needs the runtime loaded first.
if ldd "$BUILD_LIBDIR/libsane-tamrik.so.1" | grep -q libasan; then
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so)${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi

# fe_isolated CMD...: runs CMD in a fresh network namespace (loopback only).
fe_isolated() {
    unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$@"' fe "$@"
}

if ! unshare --net true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace here (needs root)"
    exit 77
fi

# The debug-log trigger is a fixed path: keep whatever was there before.
FE_TRIGGER=/tmp/velkor_sane
FE_TRIGGER_SAVED=""
fe_trigger_on() {
    if [ -e "$FE_TRIGGER" ] || [ -L "$FE_TRIGGER" ]; then
        FE_TRIGGER_SAVED="$FE_CFG/trigger.saved"
        mv "$FE_TRIGGER" "$FE_TRIGGER_SAVED"
    fi
    : >"$FE_TRIGGER"
    chmod 644 "$FE_TRIGGER" # whatever the umask: the backend refuses a log others may write
}

fe_cleanup() {
    rm -f "$FE_TRIGGER"
    if [ -n "$FE_TRIGGER_SAVED" ]; then
        mv "$FE_TRIGGER_SAVED" "$FE_TRIGGER"
    fi
    rm -rf "$FE_CFG"
}
trap fe_cleanup EXIT
