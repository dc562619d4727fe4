#!/bin/sh
# Builds the benchmarks in build-bench (optimised) and runs each one; every
# benchmark prints its "name: ratio" line on standard output.
# Usage: scripts/bench.sh [--ficheros N]
set -eu
raiz=$(cd "$(dirname "$0")/.." && pwd)
carpeta="$raiz/build-bench"
cmake -S "$raiz" -B "$carpeta" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRESOL_BENCH=ON >/dev/null
cmake --build "$carpeta" -j4 --target bench_escaneo bench_copia bench_xz >/dev/null
for nombre in escaneo copia xz; do
  "$carpeta/bench/bench_$nombre" "$@"
done
