#!/usr/bin/env bash
# Installs what the build needs, builds the program and starts it.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
cd "$raiz"
bash scripts/preparar.sh "$raiz/build" --sin-npm
cmake -S . -B build -G Ninja -DTRESOL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tresol
exec build/app/tresol
