#!/bin/sh
# Builds the benchmarks in build-bench (optimised) and runs each one; every
# benchmark prints its "name: ratio" lines on standard output.
#
# The figures are taken twice: on the file system of the temporary folder
# (TMPDIR, else /tmp), and, when run as root, on a journaled ext4 image
# mounted through a loop device, which is what users' disks are (a flush
# there is a journal commit). Without root the second set is skipped, and
# the script says so.
#
# Usage: scripts/bench.sh [--ficheros N] [--grandes N]
set -eu
raiz=$(cd "$(dirname "$0")/.." && pwd)
carpeta="$raiz/build-bench"
cmake -S "$raiz" -B "$carpeta" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRESOL_BENCH=ON >/dev/null
cmake --build "$carpeta" -j4 --target bench_escaneo bench_copia bench_xz >/dev/null

correr() {  # label, then the options
  etiqueta=$1
  shift
  for nombre in escaneo copia xz; do
    "$carpeta/bench/bench_$nombre" "$@" | sed "s|^|[$etiqueta] |"
  done
}

temporal=${TMPDIR:-/tmp}
correr "$(df -PT "$temporal" | awk 'NR == 2 { print $2 }') de $temporal" "$@"

if [ "$(id -u)" != 0 ]; then
  echo "ext4 con registro: omitido (hace falta root para montar una imagen)" >&2
  exit 0
fi
imagen=$(mktemp -d "$temporal/tresol-ext4-XXXXXX")
montado=""
limpiar() {
  if [ -n "$montado" ]; then umount "$imagen/m" || true; fi
  rm -rf "$imagen"
}
trap limpiar EXIT INT TERM
# Room for the small and the large trees three times over (source, our
# copy, rsync's copy); the image is sparse.
truncate -s 8G "$imagen/ext4.img"
mkfs.ext4 -q -F -O has_journal "$imagen/ext4.img"
mkdir "$imagen/m"
mount -o loop "$imagen/ext4.img" "$imagen/m"
montado=1
TMPDIR="$imagen/m" correr "ext4 con registro" "$@"
