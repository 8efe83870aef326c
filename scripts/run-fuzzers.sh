#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while (used by `make fuzz`).
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
# BUILD_DIR/fuzz/targets.txt lists "PROGRAM SEED_CORPUS" per line. New inputs go to a working
# corpus in the build tree (the seeds in the source tree stay as they are); a crash, a leak or
# a failed check stops the run with the target's output and the input that did it.
set -euo pipefail
build=${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
seconds=${2:-20}
list=$build/fuzz/targets.txt
[ -s "$list" ] || { echo "run-fuzzers: no targets in $list" >&2; exit 1; }
mkdir -p "$build/fuzz/artifacts"
while read -r prog seeds; do
  name=$(basename "$prog")
  work=$build/fuzz/work/$name
  log=$build/fuzz/$name.log
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$prog" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/fuzz/artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name FAILED; the input is in $build/fuzz/artifacts/ (full output: $log)" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$log" | tail -n 1 || true
done < "$list"
echo "fuzz: all targets ran ${seconds}s without a failure"
