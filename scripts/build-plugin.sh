#!/usr/bin/env bash
# Sets up a new Debian 12 machine, builds Kestrune.vst3 in Release and installs it
# into ~/.vst3, where Linux VST3 hosts look for plug-ins.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target Kestrune_VST3 --parallel "$(nproc)"

bundle="$build/plugin/Kestrune_artefacts/Release/VST3/Kestrune.vst3"
destination="$HOME/.vst3"

if [ ! -f "$bundle/Contents/x86_64-linux/Kestrune.so" ]; then
    echo "error: the build did not produce $bundle" >&2
    exit 1
fi

mkdir -p "$destination"
rm -rf "$destination/Kestrune.vst3"
cp -R "$bundle" "$destination/"

echo "Installed Kestrune.vst3 into $destination/Kestrune.vst3"
