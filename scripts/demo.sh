#!/usr/bin/env bash
# Builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
yelvo_ensure_packages "${YELVO_BUILD_PACKAGES[@]}"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELVO_BUILD_TESTS=OFF -DYELVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target yelvo_demo
cd build/demo/examples
exec ./yelvo_demo "$@"
