#!/usr/bin/env bash
# Runs a Windows program under Wine in a fresh prefix:
#   run-under-wine.sh PREFIX PROGRAM [ARGUMENT...]
# Arguments that are existing files or folders are passed as Windows paths. The run is
# headless unless WINE_KEEP_DISPLAY=1 keeps DISPLAY (e.g. Xvfb's) for programs that show windows.
set -euo pipefail

prefix="$1"
program="$2"
shift 2

wine="$(command -v wine || true)"
if [ -z "$wine" ]; then
    echo "wine is not installed (scripts/install-windows-deps.sh installs it)" >&2
    exit 1
fi

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or Gecko installers, and no dialogs asking for them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${WINE_KEEP_DISPLAY:-0}" != 1 ]; then
    unset DISPLAY
fi

rm -rf "$prefix"
mkdir -p "$prefix"

windowsPath() {
    local path
    path="$(readlink -f "$1")"
    echo "Z:${path//\//\\}"
}

arguments=()
for argument in "$@"; do
    if [ -e "$argument" ]; then
        arguments+=("$(windowsPath "$argument")")
    else
        arguments+=("$argument")
    fi
done

# The prefix's wineserver is ours: stop it however the run ends.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

"$wine" wineboot --init >/dev/null 2>&1
wineserver -w
status=0
"$wine" "$(windowsPath "$program")" "${arguments[@]}" || status=$?
exit $status
