#!/usr/bin/env bash
# Connections per second on loopback, in one run: the one-shot TCP server and
# the raw proactor TCP server against a plain blocking server (1 and 4 client
# threads), and a one-shot or proactor client communicator per connection
# against a plain-socket client loop. Prints one table, then the one-shot
# server's ratio with 1 and 4 client threads against the plain server and
# against two plain references with the one-shot model's close order and
# threads. Not part of CI.
#   bash bench/tcp/cps.sh [seconds per run (3)] [runs (3)] [rows, e.g. server-4-oneshot]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-tcp
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DYELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target yelvo_cps_bench >/dev/null
(cd "$build" && ./bench/tcp/yelvo_cps_bench "${1:-3}" "${2:-3}" ${3:+"$3"} 2>/dev/null)
