#!/usr/bin/env bash
# How the cost of a publish grows with the site: a directory published with
# `quorvane publish` (pack, upload, unpack, digest, block, nginx -t, reload,
# header check) against the same steps by standard tools, in turns, in the
# same run and against the same nginx:
#
#   gateway:  quorvane publish <dir> --site <host>, then curl until nginx
#             serves the new version (it already does when the CLI returns).
#   tools:    zip -qr -6 - . | curl -T - (nginx WebDAV PUT to disk), unzip,
#             sha256sum of every file, ln -sfn, write the block, nginx -t,
#             nginx -s reload, curl until the new version header is served,
#             and the release before the last three removed.
#
# Sites (bench/archive/make_tree.py: 60 % text, 40 % incompressible bytes):
#   200     200 files, 5 MiB         20000   20,000 files (the default limit), 100 MiB
#   2000    2,000 files, 50 MiB      big     100 files, 480 MiB (files of 2.4-7.2 MiB)
# Printed per site: median wall milliseconds of each side and the median of
# the pairwise ratios, the gateway's peak RSS during its publishes (VmHWM,
# reset before each) and the CLI's (/usr/bin/time's maximum resident set).
#
#   bench/publish/scale.sh [build-dir]      (default build/release, configured)
#
# Environment: REPS (3), SITES ("200 2000 20000 big"), PORT_GW, PORT_NGINX.
# Everything generated lives in one directory under /tmp, removed at the end.
set -euo pipefail
shopt -s lastpipe  # tools_publish at the end of a pipe sets upload_bytes here

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
reps=${REPS:-3}
sites=${SITES:-200 2000 20000 big}
. "$root/bench/publish/lib.sh"
bench_start
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-6s %6s %8s %8s %10s %10s %6s %12s %12s\n' site files MiB zip_MiB gateway_ms \
  tools_ms ratio gw_peak_kB cli_peak_kB
for name in $sites; do
  case $name in
    200) mb=5; count=200 ;;
    2000) mb=50; count=2000 ;;
    20000) mb=100; count=20000 ;;
    big) mb=480; count=100 ;;
    *) echo "unknown site $name" >&2; exit 1 ;;
  esac
  tree="$tmp/tree-$name"
  python3 "$root/bench/archive/make_tree.py" "$tree" "$mb" "$count"
  slug="s$name"
  host="$slug.z1.test"
  create_site "$slug"
  mkdir -p "$manual/sites/$host/releases"

  gw=() tools=() ratios=() gw_peak=0 cli_peak=0
  for i in $(seq 1 "$reps"); do
    gw_peak_reset
    t0=$(now)
    QUORVANE_GATEWAY=$gateway QUORVANE_TOKEN=$token QUORVANE_CONFIG_DIR="$tmp/cli" \
      /usr/bin/time -f '%M' -o "$tmp/cli.time" "$bin" publish "$tree" --site "$host" \
      >"$tmp/cli.out" 2>&1 || { cat "$tmp/cli.out" >&2; exit 1; }
    wait_served "$host" "$i"
    t1=$(now)
    gw+=("$(ms "$t0" "$t1")")
    kb=$(gw_peak_kb)
    ((kb > gw_peak)) && gw_peak=$kb
    kb=$(tail -n1 "$tmp/cli.time")
    ((kb > cli_peak)) && cli_peak=$kb

    t0=$(now)
    (cd "$tree" && zip -qr -6 - .) | tools_publish "$host" "$i"
    t1=$(now)
    tools+=("$(ms "$t0" "$t1")")
    ratios+=("$(ratio "${gw[-1]}" "${tools[-1]}")")
  done
  printf '%-6s %6s %8s %8s %10s %10s %6s %12s %12s\n' "$name" "$(find "$tree" -type f | wc -l)" \
    "$(du -sm --apparent-size "$tree" | cut -f1)" "$((upload_bytes >> 20))" \
    "$(printf '%s\n' "${gw[@]}" | median)" "$(printf '%s\n' "${tools[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$gw_peak" "$cli_peak"
  echo "       runs: gateway ${gw[*]} ms; tools ${tools[*]} ms"
  # Free the disk before the next site.
  rm -rf "$tree" "$manual/sites/$host"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
