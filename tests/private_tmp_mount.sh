# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Sourced by the scripts that give a run a /tmp of its own (private_tmp.sh,
# the front-end test bed, the demo). It defines one function:
#
#   private_tmp_mount [DIR...]
#
# It mounts an empty tmpfs on /tmp and puts each DIR that lies in /tmp back
# at its own path, by a bind mount of the folder itself: a tree cloned or
# built under /tmp stays where its paths say, and the rest of the machine's
# /tmp stays out of sight. Each DIR is put back at the path as given and at
# the path its symbolic links lead to, since either may be written into
# what the build made. Call it in a mount namespace of the caller's own
# whose mounts do not propagate (unshare --mount --propagation private).
# Up to seven folders; it holds one descriptor per folder, from 3 up, while
# it runs, and closes them again.

private_tmp_mount() {
    ptm_fd=3
    ptm_targets=""
    for ptm_dir in "$@"; do
        ptm_given=$(cd "$ptm_dir" && pwd -L) || return 1
        ptm_real=$(cd "$ptm_dir" && pwd -P) || return 1
        case $ptm_given in /tmp/?*) ;; *) ptm_given="" ;; esac
        case $ptm_real in /tmp/?*) ;; *) ptm_real="" ;; esac
        [ -n "$ptm_given$ptm_real" ] || continue
        [ $ptm_fd -le 9 ] || { echo "private_tmp_mount: more than seven folders" >&2; return 1; }
        # The folder stays reachable through this descriptor once /tmp is
        # covered.
        eval "exec $ptm_fd<\"\$ptm_dir\""
        for ptm_path in "$ptm_given" "$ptm_real"; do
            [ -n "$ptm_path" ] || continue
            ptm_targets="$ptm_targets${#ptm_path} $ptm_fd $ptm_path
"
        done
        ptm_fd=$((ptm_fd + 1))
    done
    # Shorter paths first: a folder inside one already put back is in
    # sight with it.
    ptm_targets=$(printf '%s' "$ptm_targets" | sort -n)
    mount -t tmpfs -o mode=1777 tmpfs /tmp || return 1
    # --no-canonicalize: mount would turn the descriptor's link into the
    # path name it shows, which now leads into the new /tmp.
    while read -r ptm_len ptm_n ptm_path; do
        [ -n "$ptm_path" ] && [ ! -d "$ptm_path" ] || continue
        mkdir -p "$ptm_path" && mount --no-canonicalize --bind "/proc/self/fd/$ptm_n" "$ptm_path" || return 1
    done <<EOF
$ptm_targets
EOF
    while [ $ptm_fd -gt 3 ]; do
        ptm_fd=$((ptm_fd - 1))
        eval "exec $ptm_fd<&-"
    done
}
