#!/usr/bin/env bash
# Compares Pack and Unpack with the usual tools on generated sites:
#   Unpack          vs  unzip, then sha256sum over the extracted files
#   Pack            vs  zip -r -6
# Each figure is the best of REPS runs (warm page cache); peak RSS is the
# maximum resident set of the measured process tree (/usr/bin/time).
#
# Usage: bench/archive/run.sh [build-dir]   (default build/archive)
# Environment: REPS (default 3), BENCH_DIR (default /tmp/qv-archive-bench),
#              SIZES (default "small large").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/archive}
bin=$(cd "$build" && pwd)/src/archive/archive_bench
work=${BENCH_DIR:-/tmp/qv-archive-bench}
reps=${REPS:-3}
sizes=${SIZES:-small large}
[[ -x $bin ]] || { echo "build the archive_bench target first: $bin" >&2; exit 1; }
mkdir -p "$work"

# measure CMD...: runs CMD REPS times, prints "best_seconds best_cpu_seconds
# peak_kb" (CPU = user + system, which a busy machine disturbs less than the
# wall clock). The output of the last run stays in place.
measure() {
  local best="" cpu="" peak=0 out e c m
  for ((i = 0; i < reps; i++)); do
    rm -rf "$work/out" "$work/out.zip"
    out=$( { /usr/bin/time -f "TIME %e %U %S %M" "$@" >/dev/null; } 2>&1 | grep '^TIME' )
    e=$(echo "$out" | awk '{print $2}')
    c=$(echo "$out" | awk '{print $3 + $4}')
    m=$(echo "$out" | awk '{print $5}')
    if [[ -z $best ]] || awk -v a="$e" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$e; fi
    if [[ -z $cpu ]] || awk -v a="$c" -v b="$cpu" 'BEGIN{exit !(a<b)}'; then cpu=$c; fi
    ((m > peak)) && peak=$m
  done
  echo "$best $cpu $peak"
}

unzip_and_hash() {  # zip dest
  unzip -qq "$1" -d "$2" && (cd "$2" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >/dev/null
}
zip_r() {  # tree out
  (cd "$1" && zip -qr -6 "$2" .)
}
export -f unzip_and_hash zip_r

row() { printf '%-6s %-20s %8s %8s %9s %11s\n' "$@"; }
row site operation wall_s cpu_s peak_kb size_bytes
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

  read -r up_t up_c up_m < <(measure "$bin" unpack "$ref" "$work/out")
  read -r uz_t uz_c uz_m < <(measure bash -c 'unzip_and_hash "$0" "$1"' "$ref" "$work/out")
  read -r pk_t pk_c pk_m < <(measure "$bin" pack "$tree" "$work/out.zip")
  pk_size=$(stat -c %s "$work/out.zip")
  read -r zp_t zp_c zp_m < <(measure bash -c 'zip_r "$0" "$1"' "$tree" "$work/out.zip")
  zp_size=$(stat -c %s "$work/out.zip")

  row "$size" "Unpack" "$up_t" "$up_c" "$up_m" "-"
  row "$size" "unzip + sha256sum" "$uz_t" "$uz_c" "$uz_m" "-"
  row "$size" "Pack" "$pk_t" "$pk_c" "$pk_m" "$pk_size"
  row "$size" "zip -r -6" "$zp_t" "$zp_c" "$zp_m" "$zp_size"
  awk -v a="$up_t" -v b="$uz_t" -v c="$pk_t" -v d="$zp_t" -v e="$up_c" -v f="$uz_c" \
      -v g="$pk_c" -v h="$zp_c" -v s="$size" 'function r(x, y) { return y > 0 ? x / y : 0 }
    BEGIN { printf "%-6s ours/tool: unpack wall %.2f cpu %.2f; pack wall %.2f cpu %.2f\n", s,
      r(a, b), r(e, f), r(c, d), r(g, h) }'
done
rm -rf "$work/out" "$work/out.zip"
