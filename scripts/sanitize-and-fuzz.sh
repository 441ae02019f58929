#!/usr/bin/env bash
# Builds Halvora with clang under AddressSanitizer and UndefinedBehaviorSanitizer (one build
# folder, build-sanitize/), runs the unit tests there, then every fuzz target of tests/fuzz for
# HALVORA_FUZZ_SECONDS seconds (default 60). Fails on any sanitizer report or fuzz finding.
# Extra arguments go to both ctest runs (for example -R ini). Crash inputs are kept in
# build-sanitize/tests/fuzz/fuzz-artifacts/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVORA_SANITIZE_BUILD:-$repo/build-sanitize}
seconds=${HALVORA_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVORA_FUZZ=ON -DHALVORA_BENCHMARKS=OFF -DHALVORA_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j"$(nproc)" --target unit_tests fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The tests that open real audio devices load PulseAudio's and ALSA's plugins at run time; those
# keep allocations that LeakSanitizer, after the plugins are unloaded, cannot tell from ours.
# They run without leak detection (every other check stays on).
audio_tests='^(CaptureStream|DeviceStartup|DeviceSwitching)\.'
ctest --output-on-failure --timeout 1800 -j"$(nproc)" -LE fuzz -E "$audio_tests" "$@"
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
  ctest --output-on-failure --timeout 1800 -j"$(nproc)" -LE fuzz "$@" -R "$audio_tests"
echo "== Fuzz targets, ${seconds} s each"
ctest --output-on-failure -L fuzz -j"$(nproc)" "$@"
