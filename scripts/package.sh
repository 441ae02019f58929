#!/usr/bin/env bash
# Builds the Debian package of Halvora in build-package/ (the program alone, without tests and
# benchmarks): build-package/halvora_<version>_<architecture>.deb, for this computer's
# architecture (run it on an arm64 computer for an arm64 package).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-package

"$repo/scripts/install-deps.sh" --package
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DHALVORA_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target halvora halvora-send
rm -f "$build"/halvora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/halvora_*.deb
