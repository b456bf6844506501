#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# One cell of the fault matrix in a test bed of its own (private network,
# mount and PID namespaces, /tmp on a tmpfs): fault_matrix.py starts this
# script per cell and reads the result line it prints.
#     sh fault_cell.sh BUILD_DIR TRANSPORT CELL
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
export BUILD_DIR TB_DIR TB_ASAN="$tb_asan"
exec /usr/bin/python3 "$(dirname "$0")/fault_matrix.py" --cell "$@"
