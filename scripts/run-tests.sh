#!/usr/bin/env bash
# Sets up a new Debian 12 machine and runs every test: a Release build, then a
# build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

jobs="$(nproc)"

configureAndBuild() {
    local name="$1"; shift
    cmake -S "$root" -B "$root/build/$name" -G Ninja "$@"
    cmake --build "$root/build/$name" --parallel "$jobs"
}

runTests() {
    local name="$1"
    ctest --test-dir "$root/build/$name" --output-on-failure --parallel "$jobs"
}

echo "== Release build =="
configureAndBuild release -DCMAKE_BUILD_TYPE=Release
runTests release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
configureAndBuild asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=address -DKESTRUNE_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 runTests asan
