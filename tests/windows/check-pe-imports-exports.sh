#!/usr/bin/env bash
# Checks a Windows binary's dynamic interface with objdump:
#   check-pe-imports-exports.sh OBJDUMP BINARY [EXPORT...]
# Every imported DLL must be one that every Windows has (so the compiler's runtime is linked in
# statically), and when exports are named, the binary exports exactly those.
set -euo pipefail

objdump="$1"
binary="$2"
shift 2

# Part of Windows itself; the compiler's runtime DLLs (libstdc++-6, libgcc_s_seh-1,
# libwinpthread-1) and third-party ones (zlib1, libpng16, libjpeg-62) are deliberately absent.
allowed="advapi32 comctl32 comdlg32 crypt32 d2d1 dwmapi dwrite dxgi gdi32 imm32 kernel32 msvcrt
ole32 oleaut32 opengl32 rpcrt4 setupapi shell32 shlwapi user32 uxtheme version winhttp wininet
winmm ws2_32 wsock32"

dump="$(mktemp)"
trap 'rm -f "$dump"' EXIT
"$objdump" -p "$binary" > "$dump"

status=0

mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name: //p' "$dump" | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
if [ ${#imports[@]} -eq 0 ]; then
    echo "no imports found in $binary" >&2
    status=1
fi
for dll in "${imports[@]}"; do
    if ! grep -qw -- "$dll" <<< "$allowed"; then
        echo "imports a DLL that is not part of Windows: $dll.dll" >&2
        status=1
    fi
done
echo "imports: ${imports[*]}"

if [ $# -gt 0 ]; then
    # The names follow "[Ordinal/Name Pointer] Table" up to the next blank line.
    mapfile -t exports < <(awk '/\[Ordinal\/Name Pointer\] Table/ {inTable = 1; next}
                                inTable && NF == 0 {inTable = 0}
                                inTable {print $NF}' "$dump" | sort)
    mapfile -t expected < <(printf '%s\n' "$@" | sort)
    echo "exports: ${exports[*]}"
    if [ "${exports[*]}" != "${expected[*]}" ]; then
        echo "exports differ: expected exactly ${expected[*]}" >&2
        status=1
    fi
fi

exit $status
