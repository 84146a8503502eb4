#!/usr/bin/env bash
# File channel against plain write(2), and the named-pipe transport's own
# loop, in one run; prints one table.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-pipe
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DYELVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target yelvo_pipe_bench >/dev/null
out=$("$build/bench/pipe/yelvo_pipe_bench" 2>/dev/null)
python3 - "$out" <<'PY'
import sys
r, fs = {}, "unknown"
for line in sys.argv[1].splitlines():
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
PY
