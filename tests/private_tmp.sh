#!/bin/sh
# Runs a command with a /tmp of its own, for tests that meet the backend's
# fixed paths there: the debug-log trigger /tmp/velkor_sane and the page file
# /tmp/tmpscan.jpg. Other developers' tests use the same paths at the same
# time, and a developer may keep a trace file there.
#   private_tmp.sh COMMAND [ARGS...]
# As root: a private mount namespace with an empty tmpfs on /tmp, so that
# nothing outside is seen or touched. Without root that cannot be had: a
# file at either path is moved aside for the length of the command and put
# back afterwards (which does not keep out other tests running meanwhile).
set -eu

if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private \
        sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' private-tmp "$@"
fi

# Inside /tmp: a rename keeps the file itself, open or not.
saved=$(mktemp -d /tmp/tamrik-saved.XXXXXX)
for path in /tmp/velkor_sane /tmp/tmpscan.jpg; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        mv "$path" "$saved/"
    fi
done
status=0
"$@" || status=$?
for path in /tmp/velkor_sane /tmp/tmpscan.jpg; do
    name=$(basename "$path")
    if [ -e "$saved/$name" ] || [ -L "$saved/$name" ]; then
        rm -f "$path"
        mv "$saved/$name" "$path"
    fi
done
rmdir "$saved"
exit $status
