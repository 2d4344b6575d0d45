#!/usr/bin/env bash
# Compares Pack and Unpack with the usual tools on generated sites:
#   Unpack            vs  unzip, then sha256sum over the extracted files
#   Pack              vs  zip -r -6
#   Pack, 1 thread    vs  Pack on every processor (how packing scales)
# Each pair runs in turn, A B A B ..., REPS times (warm page cache), so a
# machine whose speed drifts disturbs both sides alike. Printed per command:
# the median wall and CPU (user + system) seconds and the largest peak RSS
# (/usr/bin/time's maximum resident set, of the largest process); per pair:
# the median of the pairwise ratios A/B.
#
# Usage: bench/archive/run.sh [build-dir]   (default build/release)
# Environment: REPS (default 5), BENCH_DIR (default /tmp/qv-archive-bench,
#              removed at the end unless KEEP=1), SIZES (default "small large").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
bin=$(cd "$build" && pwd)/src/archive/archive_bench
work=${BENCH_DIR:-/tmp/qv-archive-bench}
reps=${REPS:-5}
sizes=${SIZES:-small large}
[[ -x $bin ]] || { echo "build the archive_bench target first: $bin" >&2; exit 1; }
mkdir -p "$work"
[[ ${KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT

unzip_and_hash() {  # zip dest
  unzip -qq "$1" -d "$2" && (cd "$2" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >/dev/null
}
zip_r() {  # tree out
  (cd "$1" && zip -qr -6 "$2" .)
}
export -f unzip_and_hash zip_r

# once CMD...: one run; prints "wall cpu peak_kb". Leaves its output in place
# (out/, out.zip) until the next run.
once() {
  rm -rf "$work/out" "$work/out.zip"
  { /usr/bin/time -f "TIME %e %U %S %M" "$@" >/dev/null; } 2>&1 |
    awk '/^TIME/ {printf "%s %.2f %s\n", $2, $3 + $4, $5}'
}

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# pair NAME_A NAME_B SIZE_FILE -- CMD_A... -- CMD_B...: REPS alternating runs.
# SIZE_FILE (or "-") is measured after each side's last run.
pair() {
  local name_a=$1 name_b=$2 size_file=$3
  shift 3
  [[ $1 == -- ]] && shift
  local a=() b=()
  while [[ $1 != -- ]]; do a+=("$1"); shift; done
  shift
  b=("$@")
  local wa=() ca=() wb=() cb=() ratios=() pa=0 pb=0 sa=- sb=-
  for ((i = 0; i < reps; i++)); do
    read -r w c m < <(once "${a[@]}")
    wa+=("$w"); ca+=("$c"); ((m > pa)) && pa=$m
    [[ $size_file != - && $i == $((reps - 1)) ]] && sa=$(stat -c %s "$size_file")
    read -r w2 c2 m2 < <(once "${b[@]}")
    wb+=("$w2"); cb+=("$c2"); ((m2 > pb)) && pb=$m2
    [[ $size_file != - && $i == $((reps - 1)) ]] && sb=$(stat -c %s "$size_file")
    ratios+=("$(awk -v x="$w" -v y="$w2" 'BEGIN {printf "%.3f", y > 0 ? x / y : 0}')")
  done
  row "$size" "$name_a" "$(printf '%s\n' "${wa[@]}" | median)" \
    "$(printf '%s\n' "${ca[@]}" | median)" "$pa" "$sa"
  row "$size" "$name_b" "$(printf '%s\n' "${wb[@]}" | median)" \
    "$(printf '%s\n' "${cb[@]}" | median)" "$pb" "$sb"
  printf '%-6s   %s / %s: median of pairwise wall ratios %s (runs: %s)\n' "$size" "$name_a" \
    "$name_b" "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}"
}

row() { printf '%-6s %-22s %8s %8s %9s %11s\n' "$@"; }
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
row site command wall_s cpu_s peak_kb zip_bytes
for size in $sizes; do
  case $size in
    small) mb=5; files=200 ;;
    large) mb=300; files=600 ;;
    *) echo "unknown size $size" >&2; exit 1 ;;
  esac
  tree=$work/tree-$size
  [[ -d $tree ]] || python3 "$here/make_tree.py" "$tree" "$mb" "$files"
  ref=$work/ref-$size.zip
  [[ -f $ref ]] || zip_r "$tree" "$ref"

  pair Unpack "unzip + sha256sum" - -- "$bin" unpack "$ref" "$work/out" \
    -- bash -c 'unzip_and_hash "$0" "$1"' "$ref" "$work/out"
  pair Pack "zip -r -6" "$work/out.zip" -- "$bin" pack "$tree" "$work/out.zip" \
    -- bash -c 'zip_r "$0" "$1"' "$tree" "$work/out.zip"
  pair "Pack, 1 thread" "Pack, $(nproc) threads" - -- "$bin" pack "$tree" "$work/out.zip" 1 \
    -- "$bin" pack "$tree" "$work/out.zip" 0
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
