#!/usr/bin/env bash
# Fetches and unpacks one of Debian's source packages for the Windows cross build, with a
# private apt state so the machine's own apt setup is left as it is.
#   fetch-debian-source.sh PACKAGE DESTINATION WORKDIR
# The deb-src entries are derived from the machine's own apt sources. DESTINATION ends up
# holding the unpacked, patched source tree; an existing one is kept.
set -euo pipefail

package="$1"
destination="$2"
work="$3"

if [ -f "$destination/.kestrune-unpacked" ]; then
    exit 0
fi

mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d" "$work/unpack"

# Derive deb-src entries from the binary ones, once per work directory.
if [ ! -f "$work/lists/.updated" ]; then
    rm -f "$work/sources.list.d/"*
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$file" > "$work/sources.list.d/$(basename "$file")"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" > "$work/sources.list.d/$(basename "$file")"
    done
fi

options=(
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$work/sources.list.d"
    -o "Debug::NoLocking=1"
)
if [ "$(id -u)" -eq 0 ]; then
    # The private directories are not readable for apt's unprivileged download user.
    options+=(-o "APT::Sandbox::User=root")
fi

if [ ! -f "$work/lists/.updated" ]; then
    apt-get "${options[@]}" -qq update
    touch "$work/lists/.updated"
fi

# A mirror may lack the newest upload (security updates appear in the lists before the pool),
# so try every listed version, newest first.
mapfile -t versions < <(apt-cache "${options[@]}" showsrc "$package" \
    | sed -n 's/^Version: //p' | sort -u -r -V)
if [ ${#versions[@]} -eq 0 ]; then
    echo "fetch-debian-source: no source package '$package' in the apt sources" >&2
    exit 1
fi

for version in "${versions[@]}"; do
    rm -rf "$work/unpack/$package"
    mkdir -p "$work/unpack/$package"
    if (cd "$work/unpack/$package" && apt-get "${options[@]}" -qq source "$package=$version" >/dev/null 2>&1); then
        tree="$(find "$work/unpack/$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
        if [ -n "$tree" ]; then
            rm -rf "$destination"
            mkdir -p "$(dirname "$destination")"
            mv "$tree" "$destination"
            echo "$package $version" > "$destination/.kestrune-unpacked"
            echo "fetch-debian-source: $package $version"
            exit 0
        fi
    fi
done

echo "fetch-debian-source: could not fetch any version of '$package' (${versions[*]})" >&2
exit 1
