#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build/fuzz and runs each briefly from its
# seed corpus. Exits non-zero when a target fails to build or finds a crash.
#   FUZZ_SECONDS   seconds per target (default: about 20, keeping all the
#                  runs together under 4.5 minutes)
#   FUZZ_JOBS      targets run at once (default 1)
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${FUZZ_JOBS:-1}
build=build/fuzz
. scripts/deps.sh
# libFuzzer's runtime comes with clang's runtime package.
yelvo_ensure_packages "${YELVO_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev || exit 1
cxx=$(command -v clang++ || true)
cc=$(command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz: clang not found" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DYELVO_FUZZ=ON -DYELVO_SANITIZE=ON -DYELVO_BUILD_BENCH=OFF -DYELVO_BUILD_EXAMPLES=OFF >/dev/null || exit 1
n=$(nproc); [ "$n" -gt 8 ] && n=8
cmake --build "$build" --target yelvo_fuzz_targets -j"$n" || exit 1

count=$(grep -c . "$build/fuzz_targets.txt")
seconds=${FUZZ_SECONDS:-$(( count > 0 && 270 / count < 20 ? 270 / count : 20 ))}
echo "fuzz: $count targets, ${seconds}s each"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
run_one() {
  local target=$1
  local exe
  exe=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name "$target" | head -1)
  local work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus"
  # New inputs go to the scratch corpus; the committed seeds stay untouched.
  if "$exe" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" -print_final_stats=0 \
      "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    echo "fuzz: $target clean ($(grep -Eo '#[0-9]+' "$work/log" | tail -1) runs)"
  else
    echo "fuzz: $target FAILED, see $work/log" >&2
    tail -30 "$work/log" >&2
    return 1
  fi
}

running=0
pids=()
while read -r target; do
  [ -n "$target" ] || continue
  run_one "$target" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done <"$build/fuzz_targets.txt"
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
exit $status
