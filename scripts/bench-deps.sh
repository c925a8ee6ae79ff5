#!/usr/bin/env bash
# Installs the libraries and servers the side-by-side benchmarks compare
# against, plus gnuplot for the plot, from Debian's packages. Safe to run
# again; does nothing when everything is there.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in liblmdb-dev libboost-dev redis-server libhiredis-dev memcached libmemcached-dev \
         libspdlog-dev gnuplot-nox valgrind python3-lmdb; do
  have "$p" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
