#!/usr/bin/env bash
# Installs what the tests need, builds Halvora and its tests, and runs every test; then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer and every fuzz target
# for a minute (scripts/sanitize-and-fuzz.sh; HALVORA_SANITIZE_RUN=0 leaves that out).
# Extra arguments go to ctest (for example -R integration).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVORA_TEST_BUILD:-$repo/build}

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DHALVORA_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure --timeout 1800 "$@")
if [ "${HALVORA_SANITIZE_RUN:-1}" != 0 ]; then
  "$repo/scripts/sanitize-and-fuzz.sh" "$@"
fi
