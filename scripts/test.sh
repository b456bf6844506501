#!/bin/sh
# The whole test run: installs what is missing, then configures, builds and
# builds the libFuzzer targets with clang and runs each for a bounded time
# from its seed corpus, then runs every test through ctest, once as a normal
# build with warnings as errors and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and once under ThreadSanitizer.
#   scripts/test.sh            all four stages
#   TAMRIK_BUILDS=normal scripts/test.sh    any of: fuzz normal asan tsan
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh

jobs=$(nproc)
builds=${TAMRIK_BUILDS:-"fuzz normal asan tsan"}
# Seconds of fuzzing per target (five targets, run side by side).
fuzz_seconds=${TAMRIK_FUZZ_SECONDS:-12}

run_build() {
    dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

# The fuzz stage builds only the fuzz targets and the modules they reach. New
# inputs go to build-fuzz/corpus; the seeds in tests/fuzz/corpus stay as they
# are. A crash, a leak or a sanitizer report fails the stage.
run_fuzz() {
    dir=build-fuzz
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON -DTAMRIK_FUZZ=ON \
        -DTAMRIK_TESTS=OFF -DTAMRIK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$dir" -j "$jobs" --target fuzz_targets
    mkdir -p "$dir/artifacts"
    pids=""
    for target in tests/fuzz/corpus/*/; do
        t=$(basename "$target")
        mkdir -p "$dir/corpus/$t"
        "$dir/tests/fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "tests/fuzz/corpus/$t" \
            >"$dir/$t.log" 2>&1 &
        pids="$pids $!:$t"
    done
    failed=0
    for p in $pids; do
        if wait "${p%%:*}"; then
            echo "fuzz ${p#*:}: $(grep -E '^Done [0-9]+ runs' "$dir/${p#*:}.log" | tail -1)"
        else
            echo "fuzz ${p#*:}: FAILED"; tail -40 "$dir/${p#*:}.log"; failed=1
        fi
    done
    [ $failed -eq 0 ] && echo "fuzz stage: all $(echo $pids | wc -w) targets ran clean"
    return $failed
}

# ThreadSanitizer over the whole suite but the front-end tests: a front end
# that is not instrumented cannot load an instrumented backend. GLib and
# umockdev are not instrumented either; their reports are suppressed.
run_tsan() {
    dir=build-tsan
    cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAMRIK_TSAN=ON -DTAMRIK_BENCH=OFF
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && TSAN_OPTIONS="suppressions=$root/tests/usb/tsan.supp halt_on_error=1" \
        ctest --output-on-failure -j "$jobs" --timeout 300 -E '^frontend_')
}

for b in $builds; do
    case $b in
    normal) run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMRIK_SANITIZE=ON -DTAMRIK_BENCH=OFF ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    *) echo "test.sh: unknown build '$b'" >&2; exit 2 ;;
    esac
done
