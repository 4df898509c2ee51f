#!/usr/bin/env bash
# The long run: every target to at least RUNS executions (default 10
# million), split over WORKERS parallel jobs each, from a fresh seed corpus.
# Usage: fuzz/run-long.sh BUILD_DIR [RUNS] [WORKERS]   (BUILD_DIR built with
# -DLAUNCHER_FUZZ=ON, target fuzz_all). Prints the executions per target;
# crashes land in BUILD_DIR/long/<target>/ as crash-*.
set -euo pipefail
build=$(realpath "$1") runs=${2:-10000000} workers=${3:-4}
per_job=$(( (runs + workers - 1) / workers ))

run_target() {
  local name=$1 fuzzer=$2 seeds=$3
  shift 3
  local dir=$build/long/$name
  rm -rf "$dir" && mkdir -p "$dir/corpus"
  "$seeds" "$dir/corpus"
  (cd "$dir" && "$fuzzer" -jobs="$workers" -workers="$workers" -runs="$per_job" -print_final_stats=1 \
     -artifact_prefix="$dir/" "$@" corpus >/dev/null 2>&1) || true
  local total crashes
  total=$(awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}' "$dir"/fuzz-*.log)
  crashes=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' | wc -l)
  echo "$name: ${total:-0} executions, $crashes findings"
}

f=$build/fuzz
run_target records "$f/records/fuzz_records" "$f/records/fuzz_records_seeds" &
run_target page_path "$f/page_path/fuzz_page_path" "$f/page_path/fuzz_page_path_seeds" &
run_target error_body "$f/error_body/fuzz_error_body" "$f/error_body/fuzz_error_body_seeds" &
run_target zip_reader "$f/zip/fuzz_zip_reader" "$f/zip/fuzz_zip_seeds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 &
wait
