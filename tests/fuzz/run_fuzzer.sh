#!/usr/bin/env bash
# Runs one fuzz target for a while: run_fuzzer.sh TARGET CORPUS SECONDS
# The seed corpus is copied to a scratch folder, so that new inputs never land in the
# repository; crash inputs go to fuzz-artifacts/ in the working directory (the build folder).
# Exits non-zero on any finding (crash, leak, undefined behaviour, hang, out of memory).
set -euo pipefail
target=$1 corpus=$2 seconds=$3
name=$(basename "$target")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/halvora-$name-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R "$corpus/." "$scratch/"
mkdir -p fuzz-artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$PWD/fuzz-artifacts/$name-" "$scratch"
