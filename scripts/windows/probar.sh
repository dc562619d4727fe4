#!/usr/bin/env bash
# The Windows stage: cross-builds tresol.exe and the test programs with mingw-w64 and
# runs the tests under Wine, against the same peers on loopback.
#   scripts/windows/probar.sh [build folder]      (default: build-win)
# TRESOL_WIN_PRUEBAS="comun;base" narrows the test programs to those subsystems (and the
# build to them); by default every one is built and run.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
cd "$raiz"
dir=${1:-build-win}
export CI=${CI:-true}
prefijo=${TRESOL_WIN_PREFIJO:-/var/cache/tresol/windows}
bash scripts/windows/dependencias.sh "$prefijo"
# The peers (Python, the Azure emulator) are the native build's; Wine starts them as
# Unix programs.
bash scripts/preparar.sh "$raiz/build"
mkdir -p "$dir"; ln -sfn "$raiz/build/peers" "$dir/peers"

export WINEPREFIX="$raiz/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
else
  # A server left by an interrupted run.
  wineserver -k >/dev/null 2>&1 || true
fi
# Until the server of the step above has gone (wineboot's writes the registry as it ends).
wineserver -w
# A warm Wine server, its helpers detached from our output: ctest otherwise waits for
# the helpers' inherited pipes for ever.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

libre_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
trabajos=$(( libre_gib / 2 )); [ "$trabajos" -ge 1 ] || trabajos=1
[ "$trabajos" -le "$(nproc)" ] || trabajos=$(nproc)
todos="comun;base;destinos;motor;basesdatos;servicios;server"
pruebas=${TRESOL_WIN_PRUEBAS:-$todos}
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/scripts/windows/mingw.cmake" \
  -DTRESOL_WIN_PREFIJO="$prefijo" -DTRESOL_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRESOL_WIN_PRUEBAS="$pruebas" >/dev/null
if [ "$pruebas" = "$todos" ]; then
  cmake --build "$dir" -j "$trabajos"
else
  objetivos=(); IFS=';' read -ra subs <<< "$pruebas"
  for s in "${subs[@]}"; do objetivos+=("pruebas_$s"); done
  cmake --build "$dir" -j "$trabajos" --target "${objetivos[@]}"
fi
# Wine now and then fails to start a test process at all (it ends at once, printing
# nothing): such a test gets one more try. A real failure fails both.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
