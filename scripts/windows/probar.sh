#!/usr/bin/env bash
# The Windows stage: cross-builds tresol.exe and the test programs with mingw-w64 and
# runs the tests under Wine, against the same peers on loopback.
#   scripts/windows/probar.sh [build folder]      (default: build-win)
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
cd "$raiz"
dir=${1:-build-win}
prefijo=${TRESOL_WIN_PREFIJO:-/var/cache/tresol/windows}
bash scripts/windows/dependencias.sh "$prefijo"
# The peers (Python, the Azure emulator) are the native build's; Wine starts them as
# Unix programs.
bash scripts/preparar.sh "$raiz/build"
mkdir -p "$dir"; ln -sfn "$raiz/build/peers" "$dir/peers"

export WINEPREFIX="$raiz/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
fi
# A warm Wine server, its helpers detached from our output: ctest otherwise waits for
# the helpers' inherited pipes for ever.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

libre_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
trabajos=$(( libre_gib / 2 )); [ "$trabajos" -ge 1 ] || trabajos=1
[ "$trabajos" -le "$(nproc)" ] || trabajos=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/scripts/windows/mingw.cmake" \
  -DTRESOL_WIN_PREFIJO="$prefijo" -DTRESOL_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$trabajos"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
