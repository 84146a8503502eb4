#!/usr/bin/env bash
# Builds the library twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite against both.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
yelvo_ensure_packages "${YELVO_BUILD_PACKAGES[@]}" || exit 1

jobs=$(nproc)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
run_config() {
  local name=$1; shift
  echo "=== configuration: $name ==="
  cmake -S . -B "build/$name" "$@" >/dev/null || return 1
  cmake --build "build/$name" -j"$jobs" || return 1
  (cd "build/$name" && ctest -j"$jobs" --timeout 300 --output-on-failure) | tee "build/$name-ctest.log"
  return "${PIPESTATUS[0]}"
}

run_config release -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_config sanitize -DCMAKE_BUILD_TYPE=Debug -DYELVO_SANITIZE=ON -DYELVO_BUILD_BENCH=OFF || status=1

echo
echo "=== summary ==="
for name in release sanitize; do
  if [ -f "build/$name-ctest.log" ]; then
    printf '%s: ' "$name"
    grep -E "tests passed|tests failed" "build/$name-ctest.log" | tail -1
  else
    echo "$name: not run"
  fi
done
exit $status
