#!/usr/bin/env bash
# Installs the Debian packages that the Windows cross build and its Wine test need.
# Safe to run again: packages already present are left alone, and the package lists
# are refreshed only when something has to be installed.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/install-packages.sh"

packages=(
    # the build itself and the framework's sources (also in install-deps.sh; listed here so that
    # scripts/test-windows.sh works on its own)
    cmake ninja-build juce-modules-source
    # the cross compiler (posix thread model, so std::thread and std::mutex work) and its zlib
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev
    # fetching and unpacking Debian's libpng and libjpeg sources for the cross build
    dpkg-dev
    # running the Windows test program
    wine wine64 xvfb xauth
)

installPackages "${packages[@]}"
