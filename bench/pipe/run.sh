#!/usr/bin/env bash
# File channel against plain write(2); the "Asynch" named-pipe variants
# (throughput with 1 and 4 client processes, round trips) beside the
# proactor TCP variant and the named-pipe transport's own loop; one run,
# printed as tables.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-pipe
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DYELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target yelvo_pipe_bench yelvo_pipe_comm_bench yelvo_tcp_bench >/dev/null
comm="$build/bench/pipe/yelvo_pipe_comm_bench"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
(
  "$build/bench/pipe/yelvo_pipe_bench" 2>/dev/null
  for kind in 3 2; do
    for size in 100 1024; do
      for clients in 1 4; do
        timeout 300 "$comm" thr $kind $size $clients 2>/dev/null || true
      done
    done
    timeout 300 "$comm" lat $kind 2>/dev/null || true
  done
  timeout 300 "$comm" fds 2>/dev/null || true
  (cd "$build" && timeout 300 ./bench/tcp/yelvo_tcp_bench yelvo:thr 2>/dev/null || true)
  (cd "$build" && timeout 300 ./bench/tcp/yelvo_tcp_bench yelvo:lat 2>/dev/null || true)
) 2>/dev/null | grep -oE '(INFO filesystem [^ ]*|RESULT [^ ]* [^ ]*)$' >"$out" || true
python3 - "$out" <<'PY'
import sys
r, fs = {}, "unknown"
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[:2] == ["INFO", "filesystem"]:
        fs = parts[2]
    elif parts and parts[0] == "RESULT":
        r[parts[1]] = float(parts[2])
print("File channel, MB/s (median of 7 runs of 256 MiB; file system: %s)" % fs)
print("%-8s | %12s | %12s | %8s" % ("write", "file channel", "write(2)", "ratio"))
for s in (1024, 32768):
    c, p = r.get("file.channel.%d" % s, 0), r.get("file.plain.%d" % s, 0)
    print("%-8s | %12.1f | %12.1f | %8.3f" % ("%d B" % s, c, p, c / p if p else float("nan")))
print()
print("Named-pipe transport alone, one write per five-digit frame (median of 5 runs of 200,000)")
print("%-8s | %12s | %8s" % ("message", "msg/s", "MB/s"))
for s in (100, 1024):
    print("%-8s | %12.0f | %8.1f" % ("%d B" % s, r.get("pipe.plain.msgs.%d" % s, 0), r.get("pipe.plain.mbs.%d" % s, 0)))
print()
def g(k):
    return r.get(k, float("nan"))
print("Client to server, msg/s (MB/s): Asynch named pipe (proactive 3, reactive 2) and proactor TCP (median of 3 runs of 200,000)")
print("%-7s %-7s | %-18s | %-18s | %-18s | %-18s | %9s" % ("size", "clients", "pipe proactive", "pipe reactive",
      "TCP packing off", "TCP packing on", "pipe3/TCPoff"))
for s in (100, 1024):
    for c in (1, 4):
        k = ".%d.%d" % (s, c)
        cells = ["%9.0f (%6.1f)" % (g(p + k + ".msgs"), g(p + k + ".mbs"))
                 for p in ("thr.pipe3", "thr.pipe2", "thr.yelvo_nopack", "thr.yelvo_pack")]
        print("%-7s %-7s | %s | %s | %s | %s | %9.2f" % ("%d B" % s, c, cells[0], cells[1], cells[2], cells[3],
              g("thr.pipe3" + k + ".msgs") / g("thr.yelvo_nopack" + k + ".msgs")))
print()
print("Round trips, microseconds (p50 / p99 / p99.9): pipe 50,000 per size; proactor TCP 64 B, packing off")
for name, key in (("pipe proactive 64 B", "lat.pipe3.64"), ("pipe proactive 1 KiB", "lat.pipe3.1024"),
                  ("pipe reactive 64 B", "lat.pipe2.64"), ("pipe reactive 1 KiB", "lat.pipe2.1024"),
                  ("TCP proactor 64 B", "lat.yelvo_direct")):
    print("%-22s | %8.1f / %8.1f / %8.1f" % (name, g(key + ".p50"), g(key + ".p99"), g(key + ".p999")))
print()
print("Descriptors: a server after 1,000 short client connections (before its DeInitialize): %.0f; left after its DeInitialize: %.0f"
      % (g("fds.server_after_1000_short_connections"), g("fds.after_server_deinitialize")))
PY
