#!/usr/bin/env bash
# Builds the library twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite against both.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
yelvo_ensure_packages "${YELVO_BUILD_PACKAGES[@]}" || exit 1

jobs=$(nproc)
YELVO_TSAN_LABELS="^(core_tests|logger_tests|proactor_tests|pipeline2_tests|tcp_tests|tcpclient_tests|pipe_platform_tests|pipe_tests|udp_tests|stream_tests|strategy_tests|tcp_strategy_tests|oneshot_tests|tcp_oneshot_tests|queue_tests|queue_pg_tests|mq_tests|mq_pg_tests)$"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
# run_config <name> <ctest label regex or ""> <cmake options...>
run_config() {
  local name=$1 labels=$2; shift 2
  echo "=== configuration: $name ==="
  cmake -S . -B "build/$name" "$@" >/dev/null || return 1
  cmake --build "build/$name" -j"$jobs" || return 1
  local select=()
  if [ -n "$labels" ]; then select=(-L "$labels"); fi
  (cd "build/$name" && ctest -j"$jobs" --timeout 300 --output-on-failure "${select[@]}") | tee "build/$name-ctest.log"
  return "${PIPESTATUS[0]}"
}

run_config release "" -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_config sanitize "" -DCMAKE_BUILD_TYPE=Debug -DYELVO_SANITIZE=ON -DYELVO_BUILD_BENCH=OFF || status=1
# The concurrency-heavy suites also run under ThreadSanitizer.
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}" \
run_config tsan "$YELVO_TSAN_LABELS" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELVO_TSAN=ON \
  -DYELVO_BUILD_BENCH=OFF -DYELVO_BUILD_EXAMPLES=OFF || status=1

echo
echo "=== summary ==="
for name in release sanitize tsan; do
  if [ -f "build/$name-ctest.log" ]; then
    printf '%s: ' "$name"
    grep -E "tests passed|tests failed" "build/$name-ctest.log" | tail -1
  else
    echo "$name: not run"
  fi
done
exit $status
