#!/usr/bin/env bash
# Publishing only what changed, in one run against one nginx:
#
#   cli:      `quorvane publish` of a 2,000-file site of about 100 MB, through a
#             proxy that counts the bytes on the wire: the first publish, one
#             file changed, 20 files changed, nothing changed; then ten more
#             one-file changes.
#   tools:    the same steps as a whole archive each time, `zip -qr` and
#             `curl -F archive=@...` to the gateway's archive route (what every
#             publish sent before).
#
# Reported per step: bytes sent and received, end-to-end milliseconds; then
# the disk the site's versions use (`du`, which counts hard links once) next
# to one version's bytes, and a check that nginx serves the site
# byte-identical to the folder after rollbacks to the first and the last
# version.
#
#   bench/publish/delta.sh [build-dir]
#
# build-dir defaults to build/release and must be configured already; the
# script builds the quorvane target there. Environment: PORT_GW (18191),
# PORT_NGINX (18192), PORT_PROXY (18193).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
VERSIONS_RETAINED=20
. "$root/bench/publish/lib.sh"
bench_start
port_proxy=${PORT_PROXY:-18193}
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the site: 2,000 files, about 100 MB ----------------------------------------
site="$tmp/site"
python3 - "$site" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
for i in range(2000):
    d = os.path.join(root, 'section%02d' % (i // 100))
    os.makedirs(d, exist_ok=True)
    if i == 0:
        path, data = os.path.join(root, 'index.html'), b'<!doctype html><h1>home</h1>'
    elif i % 2 == 0:
        text = ' '.join(rnd.choice(words) for _ in range(1500))
        path, data = os.path.join(d, 'page%04d.html' % i), ('<p>%d %s' % (i, text)).encode()
    else:
        # Images and the like: random bytes, about 95 KB each.
        path, data = os.path.join(d, 'asset%04d.bin' % i), os.urandom(rnd.randint(90000, 100000))
    with open(path, 'wb') as f:
        f.write(data)
PY
# A folder is there before it is published, as a person's is. The CLI does
# not trust the times of files written in the last two seconds (a change in
# the same clock tick would not show), so right after writing it the first
# publish would have to read every file again at the next one.
sleep 2.5
site_bytes=$(du -sb "$site" | cut -f1)
echo "site: $(find "$site" -type f | wc -l) files, $site_bytes bytes"

# --- a proxy that counts the bytes each way --------------------------------------
cat >"$tmp/proxy.py" <<'PY'
import socket, sys, threading
listen, target, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
def pump(a, b, counts, i):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            counts[i] += len(data)
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
def serve(c):
    u = socket.create_connection(('127.0.0.1', target))
    counts = [0, 0]
    t = threading.Thread(target=pump, args=(u, c, counts, 1))
    t.start()
    pump(c, u, counts, 0)
    t.join()
    c.close(); u.close()
    with lock, open(out, 'a') as f:
        f.write('%d %d\n' % (counts[0], counts[1]))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', listen)); s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
wire="$tmp/wire"
: >"$wire"
python3 "$tmp/proxy.py" "$port_proxy" "$port_gw" "$wire" 2>"$tmp/proxy.log" &
proxy_pid=$!
trap 'kill $proxy_pid 2>/dev/null; bench_cleanup' EXIT
for _ in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$port_proxy/healthz" && break; sleep 0.1; done
curl -fs -o /dev/null "http://127.0.0.1:$port_proxy/healthz" || { cat "$tmp/proxy.log" >&2; exit 1; }
: >"$wire"

export QUORVANE_GATEWAY="http://127.0.0.1:$port_proxy" QUORVANE_TOKEN="$token"
export QUORVANE_CONFIG_DIR="$tmp/cfg" NO_COLOR=1

wire_total() {  # "sent received" since the last reset, once the connections closed
  sleep 0.3
  awk '{u += $1; d += $2} END {printf "%d %d\n", u, d}' "$wire"
  : >"$wire"
}
touch_files() {  # n: change the first n pages
  find "$site" -name 'page*.html' | sort | awk -v n="$1" 'NR <= n' | while read -r f; do
    echo "<!-- $(date +%s%N) -->" >>"$f"
  done
}
# cli step: publishes the folder with the CLI; prints one line.
cli_publish() {  # name [flags...]
  local name=$1
  shift
  local t0 t1 bytes
  t0=$(now)
  "$bin" publish "$site" --site delta "$@" >"$tmp/out" 2>"$tmp/err" || {
    cat "$tmp/err" >&2
    exit 1
  }
  t1=$(now)
  bytes=$(wire_total)
  cli_ms[$name]=$(ms "$t0" "$t1")
  cli_up[$name]=${bytes% *}
  printf '  cli    %-10s %8s ms  sent %11s B  received %8s B  | %s\n' "$name" "${cli_ms[$name]}" \
    "${bytes% *}" "${bytes#* }" "$(grep -h 'changed\|nothing' "$tmp/err" "$tmp/out" | head -n1)"
  # Where the time went on the gateway: its own milliseconds per request.
  printf '         gateway ms: %s\n' "$(grep 'msg=http' "$tmp/gateway.log" | grep '/delta' |
    tail -n 3 | sed -E 's/.*path=([^ ]*).* ms=([0-9]+).*/\1 \2/' | tr '\n' ' ')"
}
# tools step: the whole folder as one archive to the archive route.
tools_publish_archive() {  # name
  local t0 t1 bytes code
  t0=$(now)
  rm -f "$tmp/site.zip"
  (cd "$site" && zip -qr "$tmp/site.zip" .)
  code=$(curl -s -o "$tmp/receipt.json" -w '%{http_code}' -H "$auth" \
    -F "archive=@$tmp/site.zip;filename=site.zip" \
    "http://127.0.0.1:$port_proxy/v1/sites/tools/versions")
  [ "$code" = 201 ] || { echo "archive publish answered $code" >&2; exit 1; }
  t1=$(now)
  bytes=$(wire_total)
  tools_ms[$1]=$(ms "$t0" "$t1")
  printf '  tools  %-10s %8s ms  sent %11s B  received %8s B\n' "$1" "${tools_ms[$1]}" \
    "${bytes% *}" "${bytes#* }"
}

declare -A cli_ms cli_up tools_ms
create_site tools

echo "steps (the CLI by manifest, then the whole archive by zip and curl):"
cli_publish first --create
tools_publish_archive first
cp -a "$site" "$tmp/snap-first"
touch_files 1
cli_publish one
tools_publish_archive one
touch_files 20
cli_publish twenty
tools_publish_archive twenty
cli_publish none
tools_publish_archive none

for i in $(seq 1 10); do
  touch_files 1
  "$bin" publish "$site" --site delta >/dev/null 2>&1
  : >"$wire"
done
last=$("$bin" --json versions delta | python3 -c 'import json,sys; print(json.load(sys.stdin)["versions"][0]["num"])')
cp -a "$site" "$tmp/snap-last"

# --- disk -------------------------------------------------------------------------
one_version=$(du -sb "$data/sites/delta.z1.test/releases/$last" | cut -f1)
versions_disk=$(du -sbc "$data/sites/delta.z1.test" "$data/content" | tail -n1 | cut -f1)
tools_disk=$(du -sbc "$data/sites/tools.z1.test" | tail -n1 | cut -f1)
echo "disk after $last versions (du, hard links once): $versions_disk B by manifest;" \
  "one version $one_version B ($(ratio "$versions_disk" "$one_version")x);" \
  "4 versions by archive (also in the store) $tools_disk B ($(ratio "$tools_disk" "$one_version")x)"

# --- the served bytes after rollbacks to the first and the last ---------------------
check_served() {  # version snapshot
  "$bin" rollback delta "$1" >/dev/null
  wait_served delta.z1.test "$1"
  python3 - "$2" "$port_nginx" <<'PY'
import http.client, os, sys
snap, port = sys.argv[1], int(sys.argv[2])
conn = http.client.HTTPConnection('127.0.0.1', port)
bad = n = 0
for d, _, files in os.walk(snap):
    for name in files:
        path = os.path.join(d, name)
        rel = '/' + os.path.relpath(path, snap)
        conn.request('GET', rel, headers={'Host': 'delta.z1.test'})
        r = conn.getresponse()
        body = r.read()
        n += 1
        if r.status != 200 or body != open(path, 'rb').read():
            bad += 1
print('%d files compared, %d differ' % (n, bad))
sys.exit(1 if bad else 0)
PY
}
echo -n "served after rollback to 1: "
check_served 1 "$tmp/snap-first"
echo -n "served after rollback to $last: "
check_served "$last" "$tmp/snap-last"

# --- aims --------------------------------------------------------------------------
echo "one file changed vs first publish: bytes $(python3 -c "print('%.3f%%' % (100 * ${cli_up[one]} / ${cli_up[first]}))")" \
  "(aim < 1%), time $(ratio "${cli_ms[one]}" "${cli_ms[first]}")x (aim < 0.2x)"
echo "disk after $last versions: $(ratio "$versions_disk" "$one_version")x one version (aim < 1.2x)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
