#!/usr/bin/env bash
# Prepares the Windows cross build: the mingw-w64 compilers (posix threads), Wine, and
# SQLite, liblzma, OpenSSL, libcurl and GoogleTest built static from Debian's own source
# packages into a prefix outside the clone. Each library is built once (a stamp per
# library); running it again does nothing.
#   scripts/windows/dependencias.sh [prefix]     (default: /var/cache/tresol/windows)
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
P=${1:-${TRESOL_WIN_PREFIJO:-/var/cache/tresol/windows}}
H=x86_64-w64-mingw32
trabajo=$P/fuentes
mkdir -p "$P/lib" "$P/include" "$trabajo"
P=$(cd "$P" && pwd)
nucleos=$(nproc)
sudo_=""; [ "$(id -u)" -eq 0 ] || sudo_=sudo

paquetes=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
          libboost-dev nlohmann-json3-dev googletest dpkg-dev tcl8.6 cmake ninja-build make perl)
faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
if [ ${#faltan[@]} -gt 0 ]; then
  echo "Instalando: ${faltan[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_ apt-get update -qq
  $sudo_ apt-get install -y -qq --no-install-recommends "${faltan[@]}"
fi

# Source lines mirroring the binary ones (same archive, suites and key).
fuentes_apt=/etc/apt/sources.list.d/tresol-fuentes.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo_ tee "$fuentes_apt" >/dev/null
  $sudo_ apt-get update -qq
fi

# Fetches and unpacks one source package; the newest version the mirror really has.
traer() {
  local pkg=$1 v
  if [ -f "$trabajo/$pkg.dir" ]; then cat "$trabajo/$pkg.dir"; return; fi
  for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -rV | uniq); do
    ( cd "$trabajo" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1 ) || continue
    local dsc; dsc=$(ls "$trabajo"/"${pkg}"_"${v#*:}".dsc 2>/dev/null) || continue
    local dir="$trabajo/$pkg-$v"
    rm -rf "$dir"; dpkg-source -x "$dsc" "$dir" >/dev/null 2>&1
    echo "$pkg $v" >> "$P/versiones.txt"
    echo "$dir" > "$trabajo/$pkg.dir"; echo "$dir"; return
  done
  echo "No se ha podido descargar el código de $pkg" >&2; return 1
}

hecho() { [ -f "$P/.$1.hecho" ]; }
marcar() { touch "$P/.$1.hecho"; }

xz_() {
  hecho xz && return; local d; d=$(traer xz-utils)
  rm -rf "$d/b"; mkdir -p "$d/b"; cd "$d/b"
  ../configure -q --host=$H CC=$H-gcc-posix --prefix="$P" --disable-shared --enable-static \
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-scripts \
    --disable-doc --disable-nls >/dev/null
  make -s -j"$nucleos" -C src/liblzma >/dev/null && make -s -C src/liblzma install >/dev/null
  marcar xz
}

sqlite_() {
  hecho sqlite && return; local d; d=$(traer sqlite3)
  rm -rf "$d/b"; mkdir -p "$d/b"; cd "$d/b"
  ../configure -q --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null
  $H-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
  $H-ar rcs "$P/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$P/include/"
  marcar sqlite
}

openssl_() {
  hecho openssl && return; local d; d=$(traer openssl)
  cd "$d"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$H- CC=gcc-posix CXX=g++-posix \
    --prefix="$P" --libdir=lib '--openssldir=C:/ProgramData/Tresol/ssl' >/dev/null
  make -s -j"$nucleos" build_libs >/dev/null && make -s install_dev >/dev/null
  marcar openssl
}

curl_() {
  hecho curl && return; hecho openssl || openssl_
  local d; d=$(traer curl)
  rm -rf "$d/b"; mkdir -p "$d/b"; cd "$d/b"
  PKG_CONFIG_LIBDIR="$P/lib/pkgconfig" ../configure -q --host=$H CC=$H-gcc-posix --prefix="$P" \
    --disable-shared --enable-static --with-openssl="$P" --without-zlib --without-brotli \
    --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 \
    --without-librtmp --without-ca-bundle --without-ca-path --disable-ldap --disable-ldaps \
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-gopher --disable-mqtt --disable-smb --disable-manual --enable-ipv6 \
    --enable-threaded-resolver LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" >/dev/null
  make -s -j"$nucleos" -C lib >/dev/null && make -s -C lib install >/dev/null
  make -s -C include install >/dev/null
  marcar curl
}

gtest_() {
  hecho gtest && return
  local d=/usr/src/googletest
  cmake -S "$d" -B "$trabajo/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/scripts/windows/mingw.cmake" \
    -DTRESOL_WIN_PREFIJO="$P" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" >/dev/null
  cmake --build "$trabajo/gtest" -j"$nucleos" >/dev/null && cmake --install "$trabajo/gtest" >/dev/null
  marcar gtest
}

# Host headers only (Boost, nlohmann): a folder of links, never the whole /usr/include.
mkdir -p "$P/host"
ln -sfn /usr/include/boost "$P/host/boost"
ln -sfn /usr/include/nlohmann "$P/host/nlohmann"

# The three independent libraries in parallel, then curl (needs OpenSSL) and GoogleTest.
registro=$trabajo/registro; mkdir -p "$registro"
( xz_ ) >"$registro/xz" 2>&1 & a=$!
( sqlite_ ) >"$registro/sqlite" 2>&1 & b=$!
( openssl_ ) >"$registro/openssl" 2>&1 & c=$!
fallo=0
for pid_nombre in "$a:xz" "$b:sqlite" "$c:openssl"; do
  wait "${pid_nombre%%:*}" || { echo "Falló ${pid_nombre##*:}:"; tail -30 "$registro/${pid_nombre##*:}"; fallo=1; }
done
[ $fallo -eq 0 ]
( curl_ ) >"$registro/curl" 2>&1 || { echo "Falló curl:"; tail -30 "$registro/curl"; exit 1; }
( gtest_ ) >"$registro/gtest" 2>&1 || { echo "Falló gtest:"; tail -30 "$registro/gtest"; exit 1; }
echo "Dependencias de Windows listas en $P"
