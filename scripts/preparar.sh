#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the npm test
# peers into <build>/peers. Does nothing when everything is already present.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=$raiz/build
npm_tambien=1
for a in "$@"; do
  case "$a" in
    --sin-npm) npm_tambien=0 ;;
    *) build=$a ;;
  esac
done

paquetes=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev liblzma-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pyftpdlib python3-openssl python3-aiosmtpd vsftpd
  mariadb-server mariadb-client openssl xz-utils rsync tzdata dosfstools
)

faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
# Node.js and npm may come from outside Debian; install Debian's only when absent.
command -v node >/dev/null && command -v npm >/dev/null || faltan+=(nodejs npm)
if [ ${#faltan[@]} -gt 0 ]; then
  echo "Instalando: ${faltan[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_=""; [ "$(id -u)" -eq 0 ] || sudo_=sudo
  $sudo_ apt-get update -qq
  # Services that the packages would start are never wanted: tests start their own.
  printf '#!/bin/sh\nexit 101\n' | $sudo_ tee /usr/sbin/policy-rc.d >/dev/null
  $sudo_ chmod +x /usr/sbin/policy-rc.d
  $sudo_ apt-get install -y -qq --no-install-recommends "${faltan[@]}"
fi

# npm test peers (the Azure emulator); pinned: later versions need a newer Node.
if [ "$npm_tambien" = 1 ]; then
  mkdir -p "$build/peers"
  if [ ! -x "$build/peers/node_modules/.bin/azurite-blob" ]; then
    (cd "$build/peers" && { [ -f package.json ] || echo '{"private":true}' > package.json; } \
      && npm install --no-audit --no-fund --loglevel=error azurite@3.35.0)
  fi
fi
