#!/usr/bin/env bash
# How a publish costs as the machine hosts more sites, and how publishes of
# different sites at once share nginx, against standard tools in the same run
# and against the same nginx:
#
#   gateway:  curl -F archive=@site.zip POST /v1/sites/<host>/versions (upload,
#             unpack, digest, block, nginx -t, reload, header check), then one
#             more curl of the site (it already serves the new version).
#   tools:    curl -T (nginx WebDAV PUT to disk), unzip, sha256sum of every
#             file, ln -sfn, write the block, nginx -t, nginx -s reload, a wait
#             until nginx's old workers stopped accepting, curl until the new
#             version header is served (lib.sh: tools_publish).
#   nginx:    nginx -t alone, and nginx -t plus the reload until the old
#             workers stopped accepting: the floor of any publish.
#
# Hosted sites: filler sites are added to the database and their releases to
# disk, then a gateway in dryrun mode renders their blocks (its start-up
# reconciliation, the gateway's own rendering) before the live gateway comes
# back. nginx runs with the open-file limit of the package's drop-in (65,536)
# or the shell's hard limit when that is lower (a size whose reload needs more
# is skipped and says so); at the largest size the script also shows
# `nginx -t` under systemd's default of 1,024.
#
# Printed: at the smallest size, N concurrent publishes of N different sites
# (wall time until every one is served, median of REPS) for each N of
# CONCURRENT, the gateway's from one client process with a thread per
# publish, the tools' from N shell pipelines; then per size, one publish (median of REPS turns each side) and
# nginx's own floor.
#
#   bench/publish/scale-sites.sh [build-dir]   (default build/release, configured)
#
# Environment: SIZES ("10 1000 5000"), CONCURRENT ("1 10 30"), REPS (3),
# PORT_GW, PORT_NGINX. Everything lives in one directory under /tmp, removed
# at the end. The load average is printed at the start and the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
sizes=${SIZES:-10 1000 5000}
concurrent=${CONCURRENT:-1 10 30}
reps=${REPS:-3}
command -v sqlite3 >/dev/null || { echo "$0: sqlite3 is not installed" >&2; exit 1; }
. "$root/bench/publish/lib.sh"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"  # the package's LimitNOFILE
bench_start
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); open files: $(ulimit -n)"

# The published site: 20 small pages.
mkdir -p "$tmp/site"
for i in $(seq 1 20); do echo "<h1>page $i</h1>" >"$tmp/site/page$i.html"; done
echo "<h1>home</h1>" >"$tmp/site/index.html"
(cd "$tmp/site" && zip -qr "$tmp/site.zip" .)

gw_publish() {  # slug version: the answer came, and nginx serves the version at once
  local code
  code=$(curl -s -o "$tmp/receipt-$1.json" -w '%{http_code}' -H "$auth" \
    -F "archive=@$tmp/site.zip;filename=site.zip" "$gateway/v1/sites/$1.z1.test/versions")
  [ "$code" = 201 ] || { echo "publish of $1 answered $code: $(cat "$tmp/receipt-$1.json")" >&2; return 1; }
  [ "$(served "$1.z1.test")" = "$2" ] || { echo "$1: version $2 not served after its answer" >&2; return 1; }
}

# gw_publish_at_once host=version...: publishes the site to every host at
# once, one client process with a thread per publish (so that starting 30
# programs does not count as the gateway's time), each checked as gw_publish
# checks; prints the milliseconds from the first request to the last check.
gw_publish_at_once() {
  python3 - "$gateway" "$token" "$tmp/site.zip" "$port_nginx" "$@" <<'PY'
import http.client, sys, threading, time, urllib.parse
gateway, token, zip_path, nginx_port, targets = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
body_zip = open(zip_path, 'rb').read()
boundary = 'qvbench0123456789'
body = (b'--' + boundary.encode() + b'\r\nContent-Disposition: form-data; name="archive"; filename="site.zip"\r\n'
        b'Content-Type: application/zip\r\n\r\n' + body_zip + b'\r\n--' + boundary.encode() + b'--\r\n')
gw = urllib.parse.urlsplit(gateway)
failures = []
def publish(target):
    host, version = target.split('=')
    try:
        c = http.client.HTTPConnection(gw.hostname, gw.port, timeout=120)
        c.request('POST', '/v1/sites/%s/versions' % host, body, {
            'Authorization': 'Bearer ' + token,
            'Content-Type': 'multipart/form-data; boundary=' + boundary})
        r = c.getresponse(); answer = r.read()
        if r.status != 201:
            failures.append('%s answered %d: %s' % (host, r.status, answer[:300])); return
        n = http.client.HTTPConnection('127.0.0.1', nginx_port, timeout=10)
        n.request('GET', '/', headers={'Host': host})
        s = n.getresponse(); s.read()
        if s.getheader('X-Quorvane-Version') != version:
            failures.append('%s: version %s not served after its answer' % (host, version))
    except Exception as e:
        failures.append('%s: %s' % (host, e))
threads = [threading.Thread(target=publish, args=(t,)) for t in targets]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - t0
if failures:
    sys.stderr.write('\n'.join(failures) + '\n'); sys.exit(1)
print(round(elapsed * 1000))
PY
}

# grow_to n: the gateway hosts n filler sites, each live with one version.
filler=0
grow_to() {
  local want=$1
  [ "$want" -le "$filler" ] && return 0
  gw_stop
  sqlite3 "$data/quorvane.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT $filler + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $want)
INSERT INTO sites (slug, zone, host, kind, owner_id, current_version, created_at)
  SELECT printf('f%05d', i), 'z1.test', printf('f%05d.z1.test', i), 'static',
         (SELECT id FROM users ORDER BY id LIMIT 1), 1, '2026-01-01T00:00:00Z' FROM n;
INSERT INTO versions (site_id, num, status, message, created_by, created_at)
  SELECT id, 1, 'live', '', owner_id, created_at FROM sites
  WHERE slug LIKE 'f%' AND id NOT IN (SELECT site_id FROM versions);
SQL
  python3 - "$data/sites" "$filler" "$want" <<'PY'
import os, sys
root, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(start + 1, end + 1):
    d = os.path.join(root, 'f%05d.z1.test' % i, 'releases', '1')
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'index.html'), 'w') as f:
        f.write('<h1>filler %d</h1>\n' % i)
PY
  gw_launch dryrun
  for _ in $(seq 1 3000); do
    [ "$(find "$data/nginx" -name 'f*.conf' | wc -l)" -ge "$want" ] && break
    sleep 0.1
  done
  gw_stop
  filler=$want
  gw_launch live
  local old
  old=$(ngx_accepting)
  "$tmp/ngx/sudo" -n /usr/bin/systemctl reload nginx
  # shellcheck disable=SC2086
  wait_retired $old
  [ "$(served f00001.z1.test)" = 1 ] || { echo "filler sites are not served" >&2; exit 1; }
}

# N publishes of N different sites at once, at the smallest size.
first=${sizes%% *}
grow_to "$((first > 1 ? first - 1 : 1))"
echo
echo "concurrent publishes of different sites ($((filler + 1)) hosted sites besides them)"
printf '%-5s %10s %9s %6s\n' n gateway_ms tools_ms ratio
max=0
for n in $concurrent; do [ "$n" -gt "$max" ] && max=$n; done
for i in $(seq 1 "$max"); do
  create_site "c$i"
  mkdir -p "$manual/sites/m$i.z1.test/releases"
done
cturn=0
cver=()  # the version each site c<i> is at
for n in $concurrent; do
  gw=() tools=()
  for _ in $(seq 1 "$reps"); do
    cturn=$((cturn + 1))
    targets=()
    for i in $(seq 1 "$n"); do
      cver[i]=$((${cver[i]:-0} + 1))
      targets+=("c$i.z1.test=${cver[i]}")
    done
    gw+=("$(gw_publish_at_once "${targets[@]}")")
    t0=$(now)
    pids=()
    for i in $(seq 1 "$n"); do tools_publish "m$i.z1.test" "$cturn" <"$tmp/site.zip" & pids+=($!); done
    for p in "${pids[@]}"; do wait "$p"; done
    t1=$(now)
    tools+=("$(ms "$t0" "$t1")")
  done
  g=$(printf '%s\n' "${gw[@]}" | median)
  t=$(printf '%s\n' "${tools[@]}" | median)
  printf '%-5s %10s %9s %6s\n' "$n" "$g" "$t" "$(ratio "$g" "$t")"
  echo "      runs: gateway ${gw[*]} ms; tools ${tools[*]} ms; load $(cut -d' ' -f1 /proc/loadavg)"
done

create_site p
mkdir -p "$manual/sites/t.z1.test/releases"
turn=0
echo
printf '%-7s %7s %10s %9s %6s %12s %14s\n' sites blocks gateway_ms tools_ms ratio nginx_t_ms \
  t_reload_ms
for size in $sizes; do
  # A reload holds the old and the new log files: four a site.
  if [ "$(ulimit -n)" -lt $((4 * size + 1024)) ]; then
    echo "$size sites need an open-file limit of $((4 * size + 1024)) to reload nginx; this shell's hard limit is $(ulimit -Hn): skipped"
    continue
  fi
  grow_to "$((size > 1 ? size - 1 : 1))"  # with the measured site: size sites in all
  gw=() tools=() nt=() ntr=()
  for _ in $(seq 1 "$reps"); do
    turn=$((turn + 1))
    t0=$(now); gw_publish p "$turn"; t1=$(now)
    gw+=("$(ms "$t0" "$t1")")
    t0=$(now); tools_publish t.z1.test "$turn" <"$tmp/site.zip"; t1=$(now)
    tools+=("$(ms "$t0" "$t1")")
    t0=$(now); "$tmp/ngx/sudo" -n /usr/sbin/nginx -t >/dev/null 2>&1; t1=$(now)
    nt+=("$(ms "$t0" "$t1")")
    t0=$(now)
    "$tmp/ngx/sudo" -n /usr/sbin/nginx -t >/dev/null 2>&1
    old=$(ngx_accepting)
    "$tmp/ngx/sudo" -n /usr/bin/systemctl reload nginx
    # shellcheck disable=SC2086
    wait_retired $old
    t1=$(now)
    ntr+=("$(ms "$t0" "$t1")")
  done
  g=$(printf '%s\n' "${gw[@]}" | median)
  t=$(printf '%s\n' "${tools[@]}" | median)
  printf '%-7s %7s %10s %9s %6s %12s %14s\n' "$size" "$(ls "$data/nginx" | wc -l)" "$g" "$t" \
    "$(ratio "$g" "$t")" "$(printf '%s\n' "${nt[@]}" | median)" \
    "$(printf '%s\n' "${ntr[@]}" | median)"
  echo "        runs: gateway ${gw[*]} ms; tools ${tools[*]} ms; load $(cut -d' ' -f1 /proc/loadavg)"
  last=$size
done
if [ "${last:-0}" -ge 300 ]; then
  out=$( (ulimit -n 1024; "$tmp/ngx/sudo" -n /usr/sbin/nginx -t 2>&1) || true)
  echo "nginx -t at $last sites under an open-file limit of 1024: $(echo "$out" | grep -o 'Too many open files' | head -n1 || echo "passes")"
fi

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
