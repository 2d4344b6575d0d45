#!/usr/bin/env bash
# A publish end to end over HTTP against the same steps done by standard tools,
# in the same run and against the same nginx:
#
#   gateway:  curl -F archive=@site.zip POST /v1/sites/<host>/versions (upload,
#             unpack, digest, block, nginx -t, reload, header check), then one
#             more curl of the site to see the new version served.
#   tools:    curl -T site.zip (nginx WebDAV PUT to disk), unzip, sha256sum of
#             every file, ln -sfn, write the block, nginx -t, nginx -s reload,
#             curl until the new version header is served.
#
# The site is 200 files of about 25 KB (about 5 MB). Then, unless SKIP_BIG=1,
# the gateway's peak resident memory (VmHWM) is read before and after a publish
# of a ~500 MB archive.
#
#   bench/publish/run.sh [build-dir]
#
# build-dir defaults to build/sites and must be configured already; the script
# builds the quorvane target there. Environment: RUNS (10), PORT_GW (18191),
# PORT_NGINX (18192), SKIP_BIG.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/sites}
runs=${RUNS:-10}
port_gw=${PORT_GW:-18191}
port_nginx=${PORT_NGINX:-18192}

for tool in nginx curl zip unzip sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" -j2 -t quorvane >/dev/null
bin="$build/quorvane"
[ -x "$bin" ] || { echo "run.sh: $bin was not built" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
gw_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  [ -f "$tmp/ngx/nginx.pid" ] && kill "$(cat "$tmp/ngx/nginx.pid")" 2>/dev/null
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
ms() { python3 -c "import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$1" "$2"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# --- nginx, configured as the hosting machine's: includes both data roots ----
data="$tmp/data"       # the gateway's data root
manual="$tmp/manual"   # the standard tools' data root
mkdir -p "$tmp/ngx/logs" "$data/nginx" "$manual/nginx" "$manual/sites/bench.z1.test/releases" \
  "$manual/logs" "$tmp/dav"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$tmp/ngx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $tmp/ngx/nginx.pid;
error_log $tmp/ngx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  log_format quorvane '\$remote_addr "\$host" "\$request" \$status';
  client_body_temp_path $tmp/ngx/body;
  server {
    listen 127.0.0.1:$port_nginx default_server;
    server_name _;
    location /dav/ {
      root $tmp;
      dav_methods PUT;
      client_max_body_size 1g;
    }
    location / { return 404; }
  }
  include $data/nginx/*.conf;
  include $manual/nginx/*.conf;
}
CONF
cp "$root/src/testing/fake_sudo.sh" "$tmp/ngx/sudo"
chmod 755 "$tmp/ngx/sudo"
nginx -c "$tmp/ngx/nginx.conf" -p "$tmp/ngx/"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$port_nginx/" && break; sleep 0.1; done

# --- the site: 200 files, about 5 MB ------------------------------------------
python3 - "$tmp/site" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(42)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
for i in range(200):
    d = os.path.join(root, 'section%02d' % (i // 20))
    os.makedirs(d, exist_ok=True)
    name = 'index.html' if i == 0 else 'page%03d.html' % i
    path = os.path.join(root if i == 0 else d, name)
    text = ' '.join(rnd.choice(words) for _ in range(3000))
    body = '<!doctype html><title>%d</title><p>%s' % (i, text)
    # Half the files are binary-like (images): random bytes do not compress.
    data = body.encode() if i % 2 == 0 else os.urandom(25000)
    with open(path + ('' if i % 2 == 0 else '.bin'), 'wb') as f:
        f.write(data)
PY
(cd "$tmp/site" && zip -qr "$tmp/site.zip" .)
site_bytes=$(stat -c %s "$tmp/site.zip")
files=$(find "$tmp/site" -type f | wc -l)
echo "site: $files files, $(du -sb "$tmp/site" | cut -f1) bytes unpacked, zip $site_bytes bytes"

# --- the gateway ---------------------------------------------------------------
"$bin" serve --data-dir "$data" --listen "127.0.0.1:$port_gw" --nginx-mode live \
  --nginx-listen "127.0.0.1:$port_nginx" --sudo "$tmp/ngx/sudo" --regen-allowlist "" \
  --hestia-allowlist "" --zones z1.test --versions-retained 3 >"$tmp/gateway.log" 2>&1 &
gw_pid=$!
for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$port_gw/healthz" && break; sleep 0.1; done
token=$("$bin" admin bootstrap-token --data-dir "$data" --login bench | tail -n1)
auth="Authorization: Bearer $token"
curl -fsS -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
  -d '{"slug": "gw"}' "http://127.0.0.1:$port_gw/v1/sites"

served() {  # host -> X-Quorvane-Version served by nginx
  curl -s -o /dev/null -D - -H "Host: $1" "http://127.0.0.1:$port_nginx/" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "x-quorvane-version" {print $2}'
}

wait_served() {  # host version: poll until nginx serves it (a reload is asynchronous)
  for _ in $(seq 1 1000); do
    [ "$(served "$1")" = "$2" ] && return 0
    sleep 0.01
  done
  echo "nginx does not serve version $2 of $1" >&2
  return 1
}

gw_times=()
for i in $(seq 1 "$runs"); do
  t0=$(now)
  code=$(curl -s -o "$tmp/receipt.json" -w '%{http_code}' -H "$auth" \
    -F "archive=@$tmp/site.zip;filename=site.zip" "http://127.0.0.1:$port_gw/v1/sites/gw/versions")
  [ "$code" = 201 ] || { echo "gateway publish answered $code: $(cat "$tmp/receipt.json")" >&2; exit 1; }
  wait_served gw.z1.test "$i"
  t1=$(now)
  gw_times+=("$(ms "$t0" "$t1")")
done

# --- the same steps with standard tools -----------------------------------------
host=bench.z1.test
site_dir="$manual/sites/$host"
tools_times=()
for i in $(seq 1 "$runs"); do
  t0=$(now)
  curl -fsS -T "$tmp/site.zip" "http://127.0.0.1:$port_nginx/dav/upload-$i.zip"
  unzip -q "$tmp/dav/upload-$i.zip" -d "$site_dir/releases/$i"
  (cd "$site_dir/releases/$i" && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null)
  ln -sfn "releases/$i" "$site_dir/current.tmp" && mv -T "$site_dir/current.tmp" "$site_dir/current"
  cat >"$manual/nginx/$host.conf.tmp" <<BLOCK
server {
    listen 127.0.0.1:$port_nginx;
    server_name $host;
    root $site_dir/current;
    index index.html;
    add_header X-Quorvane-Version "$i" always;
    location / { try_files \$uri \$uri/ \$uri.html =404; }
}
BLOCK
  mv "$manual/nginx/$host.conf.tmp" "$manual/nginx/$host.conf"
  "$tmp/ngx/sudo" -n /usr/sbin/nginx -t >/dev/null 2>&1
  "$tmp/ngx/sudo" -n /usr/bin/systemctl reload nginx >/dev/null 2>&1
  wait_served "$host" "$i"
  rm -f "$tmp/dav/upload-$i.zip"
  t1=$(now)
  tools_times+=("$(ms "$t0" "$t1")")
done

gw_med=$(printf '%s\n' "${gw_times[@]}" | median)
tools_med=$(printf '%s\n' "${tools_times[@]}" | median)
echo "gateway publish over HTTP (ms): ${gw_times[*]}"
echo "standard tools (ms):            ${tools_times[*]}"
echo "median: gateway $gw_med ms, tools $tools_med ms, ratio $(python3 -c "print(round($gw_med / $tools_med, 2))")"

# --- peak memory while publishing ~500 MB -------------------------------------------
if [ "${SKIP_BIG:-}" != 1 ]; then
  python3 - "$tmp/big.zip" <<'PY'
import os, sys, zipfile
# Five files of 99 MiB of random bytes, stored: about 519 MB of archive,
# under the default limits (500 MiB in all, 100 MiB per file).
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(5):
        with z.open('blob%d.bin' % i, 'w', force_zip64=False) as f:
            for _ in range(99):
                f.write(os.urandom(1 << 20))
    z.writestr('index.html', '<h1>big</h1>')
PY
  curl -fsS -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
    -d '{"slug": "big"}' "http://127.0.0.1:$port_gw/v1/sites"
  hwm() { awk '/VmHWM/ {print $2}' "/proc/$gw_pid/status"; }
  before=$(hwm)
  t0=$(now)
  code=$(curl -s -o "$tmp/big.json" -w '%{http_code}' -H "$auth" \
    -H "X-Archive-Size: $(stat -c %s "$tmp/big.zip")" \
    -F "archive=@$tmp/big.zip;filename=site.zip" "http://127.0.0.1:$port_gw/v1/sites/big/versions")
  t1=$(now)
  after=$(hwm)
  echo "big archive: $(stat -c %s "$tmp/big.zip") bytes, answer $code in $(ms "$t0" "$t1") ms"
  echo "gateway peak RSS (VmHWM): before ${before} kB, after ${after} kB"
fi
