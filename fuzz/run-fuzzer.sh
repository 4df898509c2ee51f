#!/usr/bin/env bash
# Makes the seed corpus, then fuzzes for the given number of seconds; further
# arguments go to the fuzzer.
set -euo pipefail
seconds=$1 seeds=$2 fuzzer=$3 corpus=$4
shift 4
rm -rf "$corpus" && "$seeds" "$corpus"
exec "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$@" "$corpus"
