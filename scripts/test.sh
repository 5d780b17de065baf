#!/usr/bin/env bash
# Builds Korvane and runs the whole test suite against a private MariaDB
# server (started and stopped by the suite itself).
#
#   scripts/test.sh               build in build/ and run every test
#   KORVANE_SANITIZE=1 scripts/test.sh
#                                 the same with AddressSanitizer and
#                                 UndefinedBehaviorSanitizer, in build-sanitize/
# Extra arguments go to ctest (e.g. -R Startup).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/install-deps.sh

BUILD=build
CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Debug)
if [ "${KORVANE_SANITIZE:-0}" = 1 ]; then
  BUILD=build-sanitize
  CMAKE_ARGS+=(-DKORVANE_SANITIZE=ON)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
fi

cmake -S . -B "$BUILD" "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
ctest -j"$(nproc)" --output-on-failure "$@"
