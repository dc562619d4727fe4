#!/usr/bin/env bash
# Installs what the tests need, builds (normal and sanitized) and runs every test; then
# the Windows stage: the same tests cross-built with mingw-w64 and run under Wine.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
cd "$raiz"
bash scripts/preparar.sh "$raiz/build"
export CI=${CI:-true}
nucleos=$(nproc)
# Sanitized Beast/Asio units take over 1 GiB each to compile: keep jobs within memory.
libre_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
trabajos=$(( libre_gib / 2 )); [ "$trabajos" -ge 1 ] || trabajos=1
[ "$trabajos" -le "$nucleos" ] || trabajos=$nucleos
for conf in build:OFF build-san:ON; do
  dir=${conf%%:*}; san=${conf##*:}
  cmake -S . -B "$dir" -G Ninja -DTRESOL_TESTS=ON -DTRESOL_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$trabajos"
  # The sanitized build shares the npm peers of the main build tree.
  [ "$dir" = build ] || { mkdir -p "$dir"; ln -sfn "$raiz/build/peers" "$dir/peers"; }
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$nucleos" --timeout 600
done
bash scripts/windows/probar.sh build-win
