#!/bin/sh
# The whole test run: installs what is missing, then configures, builds and
# runs every test through ctest, once as a normal build with warnings as
# errors and once under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both builds
#   TAMRIK_BUILDS=normal scripts/test.sh    one of: normal asan
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh

jobs=$(nproc)
builds=${TAMRIK_BUILDS:-"normal asan"}

run_build() {
    dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DTAMRIK_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

for b in $builds; do
    case $b in
    normal) run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMRIK_SANITIZE=ON -DTAMRIK_BENCH=OFF ;;
    *) echo "test.sh: unknown build '$b'" >&2; exit 2 ;;
    esac
done
