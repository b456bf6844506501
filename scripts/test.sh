#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The whole test run: installs what is missing, then configures, builds and
# builds the libFuzzer targets with clang and runs each for a bounded time
# from its seed corpus, then runs every test through ctest, once as a normal
# build with warnings as errors and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and once under ThreadSanitizer. The normal
# build also runs every GoogleTest program whole once, its cases in a
# shuffled order.
#   scripts/test.sh            all four stages
#   TAMRIK_BUILDS=normal scripts/test.sh    any of: fuzz normal asan tsan
#   TAMRIK_SHUFFLE_SEED=N      the order of the shuffled run (printed)
# A test that ctest reports as skipped (a missing privilege or tool) fails
# the run as root, as in CI, where every test must run; without root the
# skips are listed at the end. A stage that fails does not stop the run: the
# last line sums up every stage (passed, failed, skipped, seconds) and the
# whole run.
set -eu
started_run=$(date +%s)

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh test

jobs=$(nproc)
# Most tests spend their time waiting on a device's time-outs (a silent
# printer, a busy retry, the listening of discovery), so ctest runs twice as
# many tests at a time as there are cores.
test_jobs=$((jobs * 2))
builds=${TAMRIK_BUILDS:-"fuzz normal asan tsan"}
# Seconds of fuzzing per target; as many targets run at a time as there are
# cores, so the stage takes about (targets / cores) times this.
fuzz_seconds=${TAMRIK_FUZZ_SECONDS:-12}

# The tests ctest reported as skipped, one "build: test" line each.
skipped=$(mktemp "${TMPDIR:-/tmp}/tamrik-skipped.XXXXXX")
trap 'rm -f "$skipped"' EXIT

# What a stage counted, set by the stage's function (run in this shell, so
# that it can): passed, failed and skipped cases, or a word for a stage that
# got no count (its build failed).
stage_passed=0 stage_failed=0 stage_skipped=0 stage_broken=""
summary=""
total_passed=0 total_failed=0 total_skipped=0 run_failed=0

# run_stage NAME FUNCTION [ARGS...]: runs the stage, notes its counts and
# seconds for the summary; a failure is noted, not fatal.
run_stage() {
    stage_name=$1
    shift
    stage_passed=0 stage_failed=0 stage_skipped=0 stage_broken=""
    stage_started=$(date +%s)
    stage_rc=0
    "$@" || stage_rc=$?
    stage_seconds=$(($(date +%s) - stage_started))
    if [ $stage_rc -ne 0 ]; then
        run_failed=1
        [ -n "$stage_broken" ] || [ "$stage_failed" -gt 0 ] || stage_broken="failed"
    fi
    total_passed=$((total_passed + stage_passed))
    total_failed=$((total_failed + stage_failed))
    total_skipped=$((total_skipped + stage_skipped))
    summary="$summary$stage_name ${stage_broken:+$stage_broken, }$stage_passed passed,"
    summary="$summary $stage_failed failed, $stage_skipped skipped ($stage_seconds s); "
}

# ctest_counts DIR: the stage's counts from ctest's log in DIR.
ctest_counts() {
    out_of=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$1/ctest.log" | tail -1)
    if [ -z "$out_of" ]; then
        stage_broken="ctest gave no result"
        return
    fi
    stage_failed=${out_of% *}
    stage_skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$1/ctest.log" || true)
    stage_passed=$((${out_of#* } - stage_failed - stage_skipped))
}

# run_ctest DIR [CTEST_ARGS...]: every test of the build in DIR; the ones
# ctest reports as skipped are noted.
run_ctest() {
    dir=$1
    shift
    {
        rc=0
        (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 "$@") || rc=$?
        echo "$rc" >"$dir/ctest.rc"
    } 2>&1 | tee "$dir/ctest.log"
    sed -n "s|^[[:space:]]*[0-9]* - \(.*\) (Skipped)\$|$dir: \1|p" "$dir/ctest.log" >>"$skipped"
    ctest_counts "$dir"
    return "$(cat "$dir/ctest.rc")"
}

# configure DIR [CMAKE_ARGS...] and build everything there; a failure is the
# stage's.
configure_and_build() {
    dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON "$@" &&
        cmake --build "$dir" -j "$jobs" || { stage_broken="build failed"; return 1; }
}

run_build() {
    dir=$1
    shift
    configure_and_build "$dir" "$@" || return 1
    run_ctest "$dir"
}

# Every GoogleTest program once more, whole, with its cases in a shuffled
# order, the programs side by side: no case may depend on what ran before
# it in its process (ctest runs each case in a process of its own).
run_shuffled() {
    dir=$1
    seed=${TAMRIK_SHUFFLE_SEED:-$(($(date +%s) % 99999 + 1))}
    mkdir -p "$dir/shuffled"
    # As ctest gives it: an absolute path without symbolic links (the USB
    # test bed needs one).
    tmp=$(cd "$dir" && pwd -P)/tmp
    pids=""
    for prog in $(find "$dir/tests" -name CMakeFiles -prune -o -type f -name 'test_*' -perm -u+x -print | sort); do
        t=$(basename "$prog")
        TMPDIR="$tmp" "$prog" --gtest_shuffle --gtest_random_seed="$seed" \
            >"$dir/shuffled/$t.log" 2>&1 &
        pids="$pids $!:$t"
    done
    failed=0 failed_programs=0
    for p in $pids; do
        if ! wait "${p%%:*}"; then
            echo "shuffled ${p#*:}: FAILED"; tail -40 "$dir/shuffled/${p#*:}.log"; failed=1
            failed_programs=$((failed_programs + 1))
        fi
    done
    stage_failed=$failed_programs
    stage_passed=$(($(echo $pids | wc -w) - failed_programs))
    [ $failed -eq 0 ] && echo "shuffled run (seed $seed): all $(echo $pids | wc -w) programs passed"
    [ $failed -eq 0 ] || echo "shuffled run failed; again with TAMRIK_SHUFFLE_SEED=$seed"
    return $failed
}

# The fuzz stage builds only the fuzz targets and the modules they reach. New
# inputs go to build-fuzz/corpus; the seeds in tests/fuzz/corpus stay as they
# are. A crash, a leak or a sanitizer report fails the stage.
run_fuzz() {
    dir=build-fuzz
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON -DTAMRIK_FUZZ=ON \
        -DTAMRIK_TESTS=OFF -DTAMRIK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "$dir" -j "$jobs" --target fuzz_targets || { stage_broken="build failed"; return 1; }
    mkdir -p "$dir/artifacts"
    started=$(date +%s)
    pids=""
    count=0
    failed=0
    for target in tests/fuzz/corpus/*/; do
        t=$(basename "$target")
        mkdir -p "$dir/corpus/$t"
        "$dir/tests/fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "tests/fuzz/corpus/$t" \
            >"$dir/$t.log" 2>&1 &
        pids="$pids $!:$t"
        count=$((count + 1))
        if [ "$(echo $pids | wc -w)" -ge "$jobs" ]; then
            wait_fuzz $pids || failed=1
            pids=""
        fi
    done
    wait_fuzz $pids || failed=1
    stage_passed=$((count - stage_failed))
    [ $failed -eq 0 ] && echo "fuzz stage: all $count targets ran clean in $(($(date +%s) - started)) s"
    return $failed
}

# Waits for the fuzz runs given as pid:target and reports each.
wait_fuzz() {
    rc=0
    for p in "$@"; do
        if wait "${p%%:*}"; then
            echo "fuzz ${p#*:}: $(grep -E '^Done [0-9]+ runs' "$dir/${p#*:}.log" | tail -1)"
        else
            echo "fuzz ${p#*:}: FAILED"; tail -40 "$dir/${p#*:}.log"; rc=1
            stage_failed=$((stage_failed + 1))
        fi
    done
    return $rc
}

# ThreadSanitizer over the whole suite but the front-end tests: a front end
# that is not instrumented cannot load an instrumented backend. GLib and
# umockdev are not instrumented either; their reports are suppressed.
run_tsan() {
    dir=build-tsan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_TSAN=ON \
        -DTAMRIK_BENCH=OFF || return 1
    TSAN_OPTIONS="suppressions=$root/tests/transport/usb/tsan.supp halt_on_error=1"
    export TSAN_OPTIONS
    rc=0
    run_ctest "$dir" -E '^frontend_' || rc=$?
    unset TSAN_OPTIONS
    return $rc
}

for b in $builds; do
    case $b in
    normal)
        # The tests and the benchmarks by name: a folder configured by hand
        # without them gets them back.
        run_stage normal run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_TESTS=ON \
            -DTAMRIK_BENCH=ON
        [ -n "$stage_broken" ] || run_stage shuffled run_shuffled build
        ;;
    asan)
        run_stage asan run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMRIK_SANITIZE=ON \
            -DTAMRIK_BENCH=OFF
        ;;
    tsan) run_stage tsan run_tsan ;;
    fuzz) run_stage fuzz run_fuzz ;;
    *) echo "test.sh: unknown build '$b'" >&2; exit 2 ;;
    esac
done

if [ -s "$skipped" ]; then
    echo
    echo "=================================================================="
    echo "SKIPPED: $(wc -l <"$skipped") test(s) did not run:"
    sed 's/^/    /' "$skipped"
    if [ "$(id -u)" -eq 0 ]; then
        echo "As root every test must run (scripts/setup.sh installs every tool): FAILED."
        run_failed=1
    else
        echo "They need root (network namespaces, a private /tmp) or a tool that is missing;"
        echo "run the test command as root, as CI does, to run them."
    fi
    echo "=================================================================="
fi

seconds=$(($(date +%s) - started_run))
verdict=PASSED
[ $run_failed -eq 0 ] || verdict=FAILED
echo "test.sh: ${summary}all $total_passed passed, $total_failed failed, $total_skipped skipped in $((seconds / 60)) min $((seconds % 60)) s: $verdict"
[ $run_failed -eq 0 ]
