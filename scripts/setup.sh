#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Safe to
# run again; does nothing when everything is there.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# pybind11-dev, python3-dev and python3-pytest build and test the Python module
# (python/) with Debian's /usr/bin/python3, and python3-pip, python3-setuptools,
# python3-wheel and python3-venv install it from the sources into a virtual
# environment of the test's own (python/setup.py); doxygen makes
# the reference (the docs target, which the tests run); clang-format (14) checks
# the layout of the sources (scripts/format-check.sh); libhiredis-dev builds
# contrib/redis_front, whose tests start a redis-server of their own.
for p in cmake g++ libgtest-dev libbenchmark-dev perl libcli11-dev pkg-config \
         nlohmann-json3-dev doxygen pybind11-dev python3-dev python3-pytest \
         python3-pip python3-setuptools python3-wheel python3-venv \
         clang-format libhiredis-dev redis-server; do
  have "$p" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}"
fi
