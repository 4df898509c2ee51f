#!/bin/sh
# The install's durable step before the version marker: syncfs of the file
# system (what the install does) beside an fsync of each of the install's
# files and directories, once right after another program has left
# DURABLE_BENCH_DIRTY_MIB (default 2048) MiB unwritten on the same file
# system ("dirty") and once with nothing else unwritten ("clean"). Two
# builds: bench/extract's of about 1 GiB in about 2,300 files ("large"),
# and DURABLE_BENCH_TINY (default 60,000) files of 0-4 KiB ("tiny"), both
# deflated. Each run unpacks one as the install does, then, for "dirty",
# writes the other program's file with dd and no sync, then times the step
# alone. Methods take turns; medians of the rounds, in seconds.
#
#   bench/durable/run.sh [ROUNDS]        (from the repository root; default 5)
#
# DURABLE_BENCH_DIR (default /var/tmp) must be on the file system the
# launcher installs to for the figures to mean anything. Needs zip.
set -eu
rounds=${1:-5}
dirty_mib=${DURABLE_BENCH_DIRTY_MIB:-2048}
tiny=${DURABLE_BENCH_TINY:-60000}
work=$(mktemp -d "${DURABLE_BENCH_DIR:-/var/tmp}/durable-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The optimised build as shipped; its output only when it fails.
bin=build/release/bench
if ! { cmake --preset release && cmake --build --preset release --target bench_durable bench_extract_data; } \
  >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

echo "making the builds and their archives in $work ..."
"$bin/extract/bench_extract_data" tree "$work/tree"
(cd "$work/tree" && zip -q -r -X "$work/large.zip" .)
rm -rf "$work/tree"
"$bin/durable/bench_durable" tiny "$work/tree" "$tiny"
(cd "$work/tree" && zip -q -r -X "$work/tiny.zip" .)
rm -rf "$work/tree"
df -hT "$work" | tail -1

: > "$work/times"
for round in $(seq "$rounds"); do
  methods="syncfs files"
  [ $((round % 2)) = 0 ] && methods="files syncfs"
  for build in large tiny; do
    for other in dirty clean; do
      for method in $methods; do
        # Nothing left over from the run before.
        rm -rf "$work/game" "$work/other" && sync
        "$bin/durable/bench_durable" extract "$work/$build.zip" "$work/game"
        if [ "$other" = dirty ]; then
          dd if=/dev/zero of="$work/other" bs=1M count="$dirty_mib" status=none
        fi
        took=$("$bin/durable/bench_durable" "$method" "$work/game")
        echo "$build $other $method $took" >> "$work/times"
      done
    done
  done
  echo "round $round of $rounds done"
done
rm -rf "$work/game" "$work/other"

printf "%-6s %-6s %-7s %8s %8s %8s   %s\n" build other method median min max "all runs"
sort -k1,1 -k2,2r -k3,3r "$work/times" | awk '
  function median(list, n,   a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { key = $1 " " $2 " " $3; runs[key] = runs[key] " " $4; if (!(key in order)) { order[key] = ++n; keys[n] = key } }
  END {
    for (i = 1; i <= n; i++) {
      k = keys[i]; m = split(runs[k], a, " "); lo = a[1]; hi = a[1]
      for (j = 2; j <= m; j++) { if (a[j] + 0 < lo + 0) lo = a[j]; if (a[j] + 0 > hi + 0) hi = a[j] }
      split(k, p, " ")
      printf "%-6s %-6s %-7s %8.3f %8.3f %8.3f  %s\n", p[1], p[2], p[3], median(runs[k]), lo, hi, runs[k]
    }
  }'
