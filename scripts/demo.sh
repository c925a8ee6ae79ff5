#!/usr/bin/env bash
# Builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zel_demo zel.monitor
PATH="$PWD/build/default/tools:$PATH" build/default/examples/zel_demo
