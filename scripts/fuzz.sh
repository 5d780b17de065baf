#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and
# runs each of them, one after another, for the given number of seconds.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Default: 180 seconds each, every target.  Each run starts from the
# committed seeds (tests/fuzz/corpus/<target>/) and from what earlier runs
# found (build-fuzz/corpus/<target>/, not committed).  A crashing input is
# written to build-fuzz/artifacts/<target>/; copy it into the seed corpus
# once the fault is fixed.  Prints per target: executions, coverage (cov
# and ft, as libFuzzer counts them) and whether it crashed.  Exit status 1
# when any target crashed.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

SECONDS_PER_TARGET=${1:-180}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(stream_lines command_lines smtp_data mail_header mail_parser imap_lines imap_message_set)

# clang 14 and its runtime (libFuzzer, the sanitizers), from Debian.
need=()
command -v clang++ >/dev/null || need+=(clang)
dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed" || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

BUILD=build-fuzz
cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
crashed=0
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t" artifacts="$BUILD/artifacts/$t" log="$BUILD/fuzz-$t.log"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$t: ${SECONDS_PER_TARGET}s"
  rc=0
  "$BUILD/tests/fuzz/fuzz_$t" "$work" "tests/fuzz/corpus/$t" \
    -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  status=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  if [ "$rc" -ne 0 ]; then
    crashed=1
    found="CRASH (exit $rc): $(ls -t "$artifacts" | head -1), see $log"
  else
    found="no crash"
  fi
  summary+=("$(printf '%-14s %6ss  execs %-10s cov %-6s ft %-6s %s' "$t" "$SECONDS_PER_TARGET" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$crashed"
