#!/usr/bin/env bash
# Proactor TCP against libzmq and plain blocking sockets, on loopback, in one
# run: builds the benchmark programs (installing libzmq for the peer
# program only), runs each case and its libzmq peer YELVO_BENCH_REPS times
# (default 3), interleaved, and prints one table. Ratios are the median of
# the per-repetition ratios (the machine varies by tens of per cent between
# runs); the figures beside them come from the median repetition.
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
cmake --build "$build" -j"${YELVO_BENCH_JOBS:-6}" --target yelvo_tcp_bench zmq_tcp_bench strategy_tcp_bench >/dev/null

reps=${YELVO_BENCH_REPS:-3}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for rep in $(seq 1 "$reps"); do
  (
    cd "$build"
    ./bench/tcp/yelvo_tcp_bench yelvo:thr
    if [ "$rep" -eq 1 ]; then
      # The same with 1 MiB client socket buffers instead of the pinned 32,767.
      YELVO_BENCH_TAG=_buf1m YELVO_BENCH_SOCKET_BUFFER=1048576 ./bench/tcp/yelvo_tcp_bench yelvo:thr
      # The same with only ERROR records: what the per-message WARNING costs.
      YELVO_BENCH_TAG=_log9 YELVO_BENCH_LOG_LEVEL=9 ./bench/tcp/yelvo_tcp_bench yelvo:thr
    fi
    ./bench/tcp/zmq_tcp_bench
    # One process per fan-out size: a run that stalls is ended and reported.
    for k in 1 8 64; do
      YELVO_BENCH_FANOUT=$k timeout 90 ./bench/tcp/yelvo_tcp_bench yelvo:fan || echo "RESULT fan.yelvo.$k.stalled 1"
    done
    # The same with packing off: one message per write.
    for k in 8 64; do
      YELVO_BENCH_FANOUT=$k timeout 90 ./bench/tcp/yelvo_tcp_bench yelvo:fannp || echo "RESULT fan.yelvo_nopack.$k.stalled 1"
    done
    if [ "$rep" -eq 1 ] && [ -z "${YELVO_BENCH_SKIP_STALL:-}" ]; then
      # One stalled peer beside four readers, and none; then the stalled peer resets.
      timeout 300 ./bench/tcp/yelvo_tcp_bench yelvo:stall || true
      # Fan-out to raw readers as fast as WriteAll returns: peak memory.
      for k in 200 500; do
        YELVO_BENCH_FANOUT=$k timeout 180 ./bench/tcp/yelvo_tcp_bench yelvo:fanpeak || true
      done
    fi
    ./bench/tcp/yelvo_tcp_bench yelvo:lat
    ./bench/tcp/yelvo_tcp_bench plain
    # The strategy variants: one process per concurrency kind and measurement.
    for k in 2 3 4; do
      timeout 120 ./bench/tcp/strategy_tcp_bench thr $k || true
      timeout 120 ./bench/tcp/strategy_tcp_bench lat $k || true
    done
  ) 2>/dev/null | grep -o 'RESULT [^ ]* [^ ]*$' | sed "s/^RESULT /RESULT $rep /" >>"$out" || true
done
# YELVO_BENCH_RESULTS=<file> keeps the RESULT lines of the run.
if [ -n "${YELVO_BENCH_RESULTS:-}" ]; then cp "$out" "$YELVO_BENCH_RESULTS"; fi

python3 - "$out" <<'PY'
import sys
reps = {}
for line in open(sys.argv[1]):
    _, rep, k, v = line.split()
    reps.setdefault(int(rep), {})[k] = float(v)
order = sorted(reps)
first = reps[order[0]] if order else {}
nan = float('nan')

def g(k, rep=None):
    return (reps.get(rep, {}) if rep is not None else first).get(k, nan)

def ratio(a, b):
    return a / b if b and b == b and a == a else nan

def med(xs):
    xs = sorted(x for x in xs if x == x)
    if not xs:
        return nan
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2

def medrep(a, b):
    """Median of a/b over repetitions, its range, and the repetition nearest the median."""
    rs = [(ratio(g(a, r), g(b, r)), r) for r in order]
    good = [x for x in rs if x[0] == x[0]]
    m = med([x for x, _ in good])
    if not good:
        return nan, nan, nan, order[0] if order else None
    pick = min(good, key=lambda x: abs(x[0] - m))[1]
    return m, min(x for x, _ in good), max(x for x, _ in good), pick

def mcount(k):
    return med([g(k, r) for r in order])

print("%d repetitions, interleaved; ratios: median of the per-repetition ratios [min-max];" % len(order))
print("figures: the repetition nearest the median. Counters: medians over the repetitions.")
print()
print("Throughput, client -> server (msg/s); compression off, default record")
hdr = "%-7s %-3s | %9s %9s %9s %9s | %-17s %-17s | %8s | %7s %6s %8s %8s" % (
    "size", "cl", "yelvo pk", "yelvo np", "plain bt", "zmq P/P",
    "pack/zmq", "nopk/zmq", "pack/pln", "loglns", "qfull", "writes/k", "sends/k")
print(hdr)
print("-" * len(hdr))
for size in (100, 1024):
    for c in (1, 4):
        s = ".%d.%d" % (size, c)
        p = "thr.yelvo_pack" + s
        m, lo, hi, r = medrep(p + ".msgs", "thr.zmq_pushpull" + s + ".msgs")
        nm, nlo, nhi, _ = medrep("thr.yelvo_nopack" + s + ".msgs", "thr.zmq_pushpull" + s + ".msgs")
        pm, _, _, _ = medrep(p + ".msgs", "thr.plain_batched" + s + ".msgs")
        print("%-7s %-3d | %9.0f %9.0f %9.0f %9.0f | %4.2f [%4.2f-%4.2f]  %4.2f [%4.2f-%4.2f]  | %8.2f | %7.0f %6.0f %8.1f %8.1f" % (
            "%d B" % size, c, g(p + ".msgs", r), g("thr.yelvo_nopack" + s + ".msgs", r),
            g("thr.plain_batched" + s + ".msgs", r), g("thr.zmq_pushpull" + s + ".msgs", r),
            m, lo, hi, nm, nlo, nhi, pm,
            mcount(p + ".loglines"), mcount(p + ".qfull"), mcount(p + ".writes_k"), mcount(p + ".sends_k")))
print()
print("Counters of the packing-off cases (medians): log lines, queue full, writes and sends per 1,000 messages")
for size in (100, 1024):
    for c in (1, 4):
        p = "thr.yelvo_nopack.%d.%d" % (size, c)
        print("%-7s %-3d | %7.0f %6.0f %8.1f %8.1f" % ("%d B" % size, c, mcount(p + ".loglines"), mcount(p + ".qfull"),
                                                     mcount(p + ".writes_k"), mcount(p + ".sends_k")))
print()
# One tagged re-run (first repetition) of the yelvo throughput cases against its zmq.
def tagged(title, tag):
    print(title)
    for size in (100, 1024):
        for c in (1, 4):
            s = ".%d.%d" % (size, c)
            p, n, z = g("thr.yelvo_pack" + tag + s + ".msgs"), g("thr.yelvo_nopack" + tag + s + ".msgs"), g("thr.zmq_pushpull" + s + ".msgs")
            print("%-10s %-7s | pack %9.0f  nopack %9.0f | pack/zmq %5.2f  nopack/zmq %5.2f | loglines %7.0f qfull %6.0f" % (
                "%d B" % size, c, p, n, ratio(p, z), ratio(n, z),
                g("thr.yelvo_pack" + tag + s + ".loglines"), g("thr.yelvo_pack" + tag + s + ".qfull")))
    print()

tagged("Client socket buffers 1 MiB instead of the pinned 32,767 (msg/s; first repetition)", "_buf1m")
tagged("Log level 9 (ERROR only) instead of the default 27 (msg/s; first repetition)", "_log9")
print("Fan-out, server WriteAll of 100 B to K clients (delivered msg/s, all clients together)")
hdr = "%-4s | %12s %12s %12s | %-17s %9s | %7s %6s %8s %8s" % ("K", "yelvo", "plain", "zmq PUB/SUB", "yelvo/zmq", "yelvo/pln",
                                                           "loglns", "qfull", "writes/k", "sends/k")
print(hdr)
print("-" * len(hdr))
for k, kind in ((1, "yelvo"), (8, "yelvo"), (64, "yelvo"), (8, "yelvo_nopack"), (64, "yelvo_nopack")):
    key = "fan.%s.%d" % (kind, k)
    m, lo, hi, r = medrep(key + ".msgs", "fan.zmq_pubsub.%d.msgs" % k)
    pm, _, _, _ = medrep(key + ".msgs", "fan.plain.%d.msgs" % k)
    stalled = sum(1 for rr in order if (key + ".stalled") in reps[rr])
    note = "  (stalled in %d repetition(s): ended after 90 s)" % stalled if stalled else ""
    label = "%d" % k if kind == "yelvo" else "%d np" % k
    print("%-4s | %12.0f %12.0f %12.0f | %4.2f [%4.2f-%4.2f]  %9.2f | %7.0f %6.0f %8.1f %8.1f%s" % (
        label, g(key + ".msgs", r), g("fan.plain.%d.msgs" % k, r), g("fan.zmq_pubsub.%d.msgs" % k, r), m, lo, hi, pm,
        mcount(key + ".loglines"), mcount(key + ".qfull"), mcount(key + ".writes_k"), mcount(key + ".sends_k"), note))
print("(np: packing off on the server and its clients; the other rows pack)")
print()
# The stalled-peer and peak-memory cases run in the first repetition only,
# and not at all with YELVO_BENCH_SKIP_STALL set.
if any(k.startswith("stall.") or k.startswith("fanpeak.") for k in first):
    print("Stalled peer (first repetition): 150,000 WriteAll of 100 B to four readers (and one stalled peer with a 4 KiB receive buffer)")
    for case in ("none", "stalled"):
        t = "stall.yelvo." + case
        print("%-8s | WriteAll/s %9.0f | delivered/s %9.0f | RSS growth %6.1f MB | reset -> echo %8.1f ms | next WriteAll %7.1f ms" % (
            case, g(t + ".writeall_per_s"), g(t + ".delivered_per_s"), g(t + ".rss_growth_mb"),
            g(t + ".reset_to_echo_ms"), g(t + ".next_writeall_ms")))
    print()
    print("Fan-out of 100 B to K raw readers, WriteAll as fast as it returns (process peak memory; first repetition)")
    for k in (200, 500):
        t = "fanpeak.yelvo.%d" % k
        print("%-4d | peak %7.1f MB (base %6.1f) | refused WriteAll %6.0f | first delivery %7.1f ms | delivered/s %9.0f" % (
            k, g(t + ".peak_mb"), g(t + ".base_mb"), g(t + ".refused_writes"), g(t + ".first_delivery_ms"), g(t + ".msgs")))
    print()
print("Ping-pong round trip, 64 B, 50,000 rounds (microseconds; medians over the repetitions)")
hdr = "%-36s | %9s %9s %9s | %-17s" % ("", "p50", "p99", "p99.9", "p50 / zmq")
print(hdr)
print("-" * len(hdr))
for name, key in (("yelvo raw, queued receive", "lat.yelvo_queued"), ("yelvo raw, direct receive", "lat.yelvo_direct"),
                  ("yelvo packing on, queued receive", "lat.yelvo_pack_queued"),
                  ("plain blocking", "lat.plain"), ("zmq REQ/REP", "lat.zmq_reqrep")):
    m, lo, hi, _ = medrep(key + ".p50", "lat.zmq_reqrep.p50")
    print("%-36s | %9.1f %9.1f %9.1f | %4.2f [%4.2f-%4.2f]" % (name, mcount(key + ".p50"), mcount(key + ".p99"),
                                                      mcount(key + ".p999"), m, lo, hi))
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
                                                       ratio(g(key + ".p50"), pp50), ratio(g(key + ".p50"), g("lat.zmq_reqrep.p50"))))
PY
