#!/usr/bin/env bash
# Installs every Debian package that building, installing and testing Kestrune needs.
# Safe to run again: packages already present are left alone, and the package lists
# are refreshed only when something has to be installed.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/install-packages.sh"

packages=(
    # toolchain and build
    g++ cmake ninja-build pkg-config
    # unit tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the plug-in framework (its sources, prebuilt juceaide and the X11/ALSA/freetype headers it pulls in)
    juce-modules-source
    # window tests
    xvfb xauth
    # the acceptance run presses the plug-in's buttons through the X test extension
    libxtst-dev
    # RealtimeSanitizer and libFuzzer
    clang-22 libclang-rt-22-dev
    # llvm-symbolizer, so that sanitizer and fuzzer reports name their functions
    llvm-22
)

installPackages "${packages[@]}"
