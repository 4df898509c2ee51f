#!/usr/bin/env bash
# Makes the seed corpus, then fuzzes for a short while (FUZZ_SECONDS, default 30).
set -euo pipefail
seeds=$1 fuzzer=$2 corpus=$3
rm -rf "$corpus" && "$seeds" "$corpus"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=1 "$corpus"
