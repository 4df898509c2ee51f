#!/bin/sh
# Extraction benchmark: extract_zip beside `unzip -o -q`, `bsdtar -xf` and
# `7z x` on a 1 GiB build zipped four ways (deflate, stored, XZ entries in
# blocks of 24 MiB as multi-threaded encoders write them, and XZ entries of
# one block each, "xz1"), and on 100,000 files of 0-4 KiB in 100
# directories, deflated ("tiny"),
# on every processor and under `taskset -c 0,1` and `taskset -c 0`
# (extract_zip uses the processors it may run on; the peers use one).
# Each round runs every extractor once per archive and processor set,
# taking turns, into a fresh directory; the machine's speed drifts, so
# compare within a run only.
#
#   bench/extract/run.sh [ROUNDS]        (from the repository root; default 3)
#
# EXTRACT_BENCH_CPUS lists the processor sets (default "all 0,1 0"),
# EXTRACT_BENCH_TOOLS the extractors (default "ours unzip bsdtar 7z", a
# ratio to a peer left out is "-");
# EXTRACT_BENCH_ARCHIVES is described below. EXTRACT_BENCH_BEFORE may name
# the bench_extract of an earlier commit: it then takes its turns as
# "before", so that a change is measured against its base in one run.
#
# Needs zip, unzip, bsdtar (libarchive-tools), 7z (p7zip-full) and GNU time.
# Everything generated lives under one temporary directory, removed at exit.
set -eu
rounds=${1:-3}
cpu_sets=${EXTRACT_BENCH_CPUS:-all 0,1 0}
build=build/bench-extract
work=$(mktemp -d "${TMPDIR:-/tmp}/extract-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_extract bench_extract_data >/dev/null
bin=$(cd "$build/bench/extract" && pwd)

# EXTRACT_BENCH_ARCHIVES may name a directory that already holds
# deflate.zip, stored.zip, xz.zip, xz1.zip and tiny.zip from an earlier
# run (the XZ archives take minutes to make).
archives=${EXTRACT_BENCH_ARCHIVES:-}
if [ -z "$archives" ]; then
  archives=$work
  echo "making the build tree and its archives in $work ..."
  "$bin/bench_extract_data" tree "$work/tree"
  (cd "$work/tree" && zip -q -r -X "$work/deflate.zip" . && zip -q -r -X -0 "$work/stored.zip" .)
  "$bin/bench_extract_data" xz "$work/tree" "$work/xz.zip"
  "$bin/bench_extract_data" xz1 "$work/tree" "$work/xz1.zip"
  rm -rf "$work/tree"
  "$bin/bench_extract_data" tiny "$work/tiny"
  (cd "$work/tiny" && zip -q -r -X "$work/tiny.zip" .)
  rm -rf "$work/tiny"
fi
ls -l "$archives"/*.zip

# One extraction as its own process, so that GNU time sees only it.
command_for() {  # TOOL ARCHIVE OUT
  case $1 in
    ours) echo "$bin/bench_extract $2 $3" ;;
    before) echo "$EXTRACT_BENCH_BEFORE $2 $3" ;;
    unzip) echo "unzip -o -q $2 -d $3" ;;
    bsdtar) echo "bsdtar -xf $2 -C $3" ;;
    7z) echo "7z x -y -bd -o$3 $2" ;;
  esac
}

tools=${EXTRACT_BENCH_TOOLS:-ours unzip bsdtar 7z}
[ -n "${EXTRACT_BENCH_BEFORE:-}" ] && tools="before $tools"

: > "$work/times"
for round in $(seq "$rounds"); do
  for cpus in $cpu_sets; do
    pin=""
    [ "$cpus" = all ] || pin="taskset -c $cpus"
    for archive in deflate stored xz xz1 tiny; do
      for tool in $tools; do
        # unzip has no XZ method.
        [ "$tool" = unzip ] && [ "${archive#xz}" != "$archive" ] && continue
        # Written-back and empty before each run, so that no run pays for
        # the previous one's dirty pages.
        rm -rf "$work/out" && sync && mkdir "$work/out"
        # shellcheck disable=SC2046
        /usr/bin/time -f "$cpus $archive $tool %e %U %S %M" -a -o "$work/times" \
          $pin $(command_for "$tool" "$archives/$archive.zip" "$work/out") >/dev/null
      done
    done
  done
  echo "round $round of $rounds done"
done
rm -rf "$work/out"

# Medians per processor set, archive and extractor; wall time as a ratio
# to bsdtar's and 7z's in the same set.
echo "processors: all = $(nproc)"
printf "%-5s %-8s %-7s %8s %8s %10s %10s %8s\n" cpus archive tool "wall s" "cpu s" "peak MiB" "/bsdtar" "/7z"
sort -k1,1 -k2,2 -k3,3 "$work/times" | awk '
  function median(list, n,   a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  NF == 7 { key = $1 " " $2 " " $3; wall[key] = wall[key] " " $4; cpu[key] = cpu[key] " " ($5 + $6); mem[key] = mem[key] " " $7; keys[key] = 1 }
  END {
    for (k in keys) w[k] = median(wall[k])
    for (k in keys) {
      split(k, p, " ")
      b = p[1] " " p[2] " bsdtar"; z = p[1] " " p[2] " 7z"
      rb = (b in w) ? sprintf("%.2f", w[k] / w[b]) : "-"
      rz = (z in w) ? sprintf("%.2f", w[k] / w[z]) : "-"
      printf "%-5s %-8s %-7s %8.2f %8.2f %10.1f %10s %8s\n", p[1], p[2], p[3], w[k], median(cpu[k]), median(mem[k]) / 1024, rb, rz
    }
  }' | sort -k1,1r -k2,2 -k3,3
