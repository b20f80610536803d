#!/usr/bin/env bash
# Cross-builds Kestrune.vst3 for 64-bit Windows with mingw-w64 (Release) and runs the
# Windows module tests: its imports and exports, and a small VST3 host program under Wine.
# The build tree is build/windows; libpng and libjpeg are built there from Debian's sources.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-windows-deps.sh"

build="$root/build/windows"
jobs="$(nproc)"

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF \
    -DKESTRUNE_BUILD_WINDOWS_TESTS=ON
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
