#!/usr/bin/env bash
# Proactor TCP against libzmq and plain blocking sockets, on loopback, in one
# run: builds the benchmark programs (installing libzmq for the peer
# program only), runs them one after the other and prints one table.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! pkg-config --exists libzmq 2>/dev/null || [ ! -f /usr/include/zmq.hpp ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q libzmq3-dev cppzmq-dev >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q libzmq3-dev cppzmq-dev >/dev/null
  fi
fi

build=build/bench-tcp
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DYELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target yelvo_tcp_bench zmq_tcp_bench strategy_tcp_bench >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
(
  cd "$build"
  ./bench/tcp/yelvo_tcp_bench yelvo:thr
  # The same with 1 MiB client socket buffers instead of the pinned 32,767.
  YELVO_BENCH_TAG=_buf1m YELVO_BENCH_SOCKET_BUFFER=1048576 ./bench/tcp/yelvo_tcp_bench yelvo:thr
  # The same with only ERROR records: what the per-message WARNING costs.
  YELVO_BENCH_TAG=_log9 YELVO_BENCH_LOG_LEVEL=9 ./bench/tcp/yelvo_tcp_bench yelvo:thr
  # One process per fan-out size: a run that stalls is ended and reported.
  for k in 1 8 64; do
    YELVO_BENCH_FANOUT=$k timeout 90 ./bench/tcp/yelvo_tcp_bench yelvo:fan || echo "RESULT fan.yelvo.$k.stalled 1"
  done
  ./bench/tcp/yelvo_tcp_bench yelvo:lat
  ./bench/tcp/yelvo_tcp_bench plain
  ./bench/tcp/zmq_tcp_bench
  # The strategy variants: one process per concurrency kind and measurement.
  for k in 2 3 4; do
    timeout 120 ./bench/tcp/strategy_tcp_bench thr $k || true
    timeout 120 ./bench/tcp/strategy_tcp_bench lat $k || true
  done
) 2>/dev/null | grep -o 'RESULT [^ ]* [^ ]*$' >"$out" || true

python3 - "$out" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    _, k, v = line.split()
    r[k] = float(v)

def g(k):
    return r.get(k, float('nan'))

def ratio(a, b):
    return a / b if b and b == b and a == a else float('nan')

print("Throughput, client -> server (msg/s; MB/s in brackets); compression off")
hdr = "%-10s %-7s | %-19s %-19s | %-19s %-19s | %-19s | %8s %8s %8s" % (
    "size", "clients", "yelvo pack", "yelvo nopack", "plain 1/write", "plain batched",
    "zmq PUSH/PULL", "pack/zmq", "nopk/zmq", "pack/pln")
print(hdr)
print("-" * len(hdr))
for size in (100, 1024):
    for c in (1, 4):
        s = ".%d.%d" % (size, c)
        cells = []
        for k in ("thr.yelvo_pack", "thr.yelvo_nopack", "thr.plain_write1", "thr.plain_batched", "thr.zmq_pushpull"):
            cells.append("%9.0f (%6.1f)" % (g(k + s + ".msgs"), g(k + s + ".mbs")))
        print("%-10s %-7s | %s %s | %s %s | %s | %8.2f %8.2f %8.2f" % (
            "%d B" % size, c, cells[0], cells[1], cells[2], cells[3], cells[4],
            ratio(g("thr.yelvo_pack" + s + ".msgs"), g("thr.zmq_pushpull" + s + ".msgs")),
            ratio(g("thr.yelvo_nopack" + s + ".msgs"), g("thr.zmq_pushpull" + s + ".msgs")),
            ratio(g("thr.yelvo_pack" + s + ".msgs"), g("thr.plain_batched" + s + ".msgs"))))
print()
# One tagged re-run of the yelvo throughput cases against zmq.
def tagged(title, tag):
    print(title)
    for size in (100, 1024):
        for c in (1, 4):
            s = ".%d.%d" % (size, c)
            p, n, z = g("thr.yelvo_pack" + tag + s + ".msgs"), g("thr.yelvo_nopack" + tag + s + ".msgs"), g("thr.zmq_pushpull" + s + ".msgs")
            print("%-10s %-7s | pack %9.0f  nopack %9.0f | pack/zmq %5.2f  nopack/zmq %5.2f" % ("%d B" % size, c, p, n, ratio(p, z), ratio(n, z)))
    print()

tagged("Client socket buffers 1 MiB instead of the pinned 32,767 (msg/s)", "_buf1m")
tagged("Log level 9 (ERROR only) instead of the default 27 (msg/s)", "_log9")
print("Fan-out, server WriteAll of 100 B to K clients (delivered msg/s, all clients together)")
hdr = "%-4s | %12s %12s %12s | %9s %9s" % ("K", "yelvo", "plain", "zmq PUB/SUB", "yelvo/zmq", "yelvo/pln")
print(hdr)
print("-" * len(hdr))
for k in (1, 8, 64):
    y, p, z = g("fan.yelvo.%d.msgs" % k), g("fan.plain.%d.msgs" % k), g("fan.zmq_pubsub.%d.msgs" % k)
    note = "  (stalled: ended after 90 s)" if ("fan.yelvo.%d.stalled" % k) in r else ""
    print("%-4d | %12.0f %12.0f %12.0f | %9.2f %9.2f%s" % (k, y, p, z, ratio(y, z), ratio(y, p), note))
print()
print("Ping-pong round trip, 64 B, 50,000 rounds (microseconds)")
hdr = "%-28s | %9s %9s %9s | %12s" % ("", "p50", "p99", "p99.9", "p50 / zmq")
print(hdr)
print("-" * len(hdr))
zp50 = g("lat.zmq_reqrep.p50")
for name, key in (("yelvo raw, queued receive", "lat.yelvo_queued"), ("yelvo raw, direct receive", "lat.yelvo_direct"),
                  ("plain blocking", "lat.plain"), ("zmq REQ/REP", "lat.zmq_reqrep")):
    print("%-28s | %9.1f %9.1f %9.1f | %12.2f" % (name, g(key + ".p50"), g(key + ".p99"), g(key + ".p999"),
                                                ratio(g(key + ".p50"), zp50)))
print()
print("Strategy variants, client -> server, one client, compression off (msg/s; MB/s in brackets)")
hdr = "%-8s | %-19s %-19s %-19s | %-19s %-19s | %-19s | %8s %8s %8s" % (
    "size", "strategy kind 2", "strategy kind 3", "strategy kind 4", "proactor nopack", "proactor pack",
    "zmq PUSH/PULL", "k2/nopk", "k3/nopk", "k4/nopk")
print(hdr)
print("-" * len(hdr))
for size in (100, 1024):
    s = ".%d.1" % size
    keys = ["thr.strategy_k2", "thr.strategy_k3", "thr.strategy_k4", "thr.yelvo_nopack", "thr.yelvo_pack", "thr.zmq_pushpull"]
    cells = ["%9.0f (%6.1f)" % (g(k + s + ".msgs"), g(k + s + ".mbs")) for k in keys]
    nop = g("thr.yelvo_nopack" + s + ".msgs")
    print("%-8s | %s %s %s | %s %s | %s | %8.2f %8.2f %8.2f" % (
        "%d B" % size, cells[0], cells[1], cells[2], cells[3], cells[4], cells[5],
        ratio(g("thr.strategy_k2" + s + ".msgs"), nop), ratio(g("thr.strategy_k3" + s + ".msgs"), nop),
        ratio(g("thr.strategy_k4" + s + ".msgs"), nop)))
    z = g("thr.zmq_pushpull" + s + ".msgs")
    print("%-8s | strategy / zmq: k2 %5.2f  k3 %5.2f  k4 %5.2f" % ("", ratio(g("thr.strategy_k2" + s + ".msgs"), z),
          ratio(g("thr.strategy_k3" + s + ".msgs"), z), ratio(g("thr.strategy_k4" + s + ".msgs"), z)))
print()
print("Strategy variants, ping-pong round trip, 64 B, 50,000 rounds (microseconds)")
hdr = "%-28s | %9s %9s %9s | %12s %12s" % ("", "p50", "p99", "p99.9", "p50/proactor", "p50 / zmq")
print(hdr)
print("-" * len(hdr))
pp50 = g("lat.yelvo_direct.p50")
for name, key in (("strategy kind 2 (reactive)", "lat.strategy_k2"), ("strategy kind 3 (proactive)", "lat.strategy_k3"),
                  ("strategy kind 4 (thread)", "lat.strategy_k4"), ("proactor, direct receive", "lat.yelvo_direct"),
                  ("zmq REQ/REP", "lat.zmq_reqrep")):
    print("%-28s | %9.1f %9.1f %9.1f | %12.2f %12.2f" % (name, g(key + ".p50"), g(key + ".p99"), g(key + ".p999"),
                                                       ratio(g(key + ".p50"), pp50), ratio(g(key + ".p50"), zp50)))
PY
