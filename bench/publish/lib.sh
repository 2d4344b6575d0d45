# Shared by the publish benchmarks (sourced, not run): one nginx configured as
# the hosting machine's, the gateway in live mode against it, and the same
# publish done by standard tools.
#
# The caller sets `build` (a configured build directory) and may set
# PORT_GW, PORT_NGINX and VERSIONS_RETAINED (3); after `bench_start` these
# are defined: $tmp (removed on exit), $bin, $data (the gateway's root),
# $manual (the tools' root), $gateway (URL), $token, $auth (header), $gw_pid,
# $port_nginx.

for tool in nginx curl zip unzip sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is not installed" >&2; exit 1; }

port_gw=${PORT_GW:-18191}
port_nginx=${PORT_NGINX:-18192}
gw_pid=""
tmp=""

bench_cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  [ -n "$tmp" ] && [ -f "$tmp/ngx/nginx.pid" ] && kill "$(cat "$tmp/ngx/nginx.pid")" 2>/dev/null
  sleep 0.3
  # BENCH_KEEP_LOG=path keeps the gateway's log for a look at its timings.
  [ -n "${BENCH_KEEP_LOG:-}" ] && [ -n "$tmp" ] && cp "$tmp/gateway.log" "$BENCH_KEEP_LOG"
  [ -n "$tmp" ] && rm -rf "$tmp"
}

now() { date +%s.%N; }
ms() { python3 -c "import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$1" "$2"; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { python3 -c "import sys; print(round(float(sys.argv[1]) / float(sys.argv[2]), 2))" "$1" "$2"; }

bench_start() {
  cmake --build "$build" -j2 -t quorvane >/dev/null
  bin="$build/quorvane"
  [ -x "$bin" ] || { echo "$0: $bin was not built" >&2; exit 1; }
  tmp=$(mktemp -d /tmp/qv-publish-bench-XXXXXX)
  chmod 755 "$tmp"
  trap bench_cleanup EXIT

  data="$tmp/data"
  manual="$tmp/manual"
  mkdir -p "$tmp/ngx/logs" "$data/nginx" "$manual/nginx" "$manual/logs" "$tmp/dav"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$tmp/ngx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $tmp/ngx/nginx.pid;
error_log $tmp/ngx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  server_names_hash_max_size 16384;
  server_names_hash_bucket_size 128;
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

  gw_launch live
  token=$("$bin" admin bootstrap-token --data-dir "$data" --login bench | tail -n1)
  auth="Authorization: Bearer $token"
}

# gw_launch mode: the gateway on $data in live or dryrun mode; waits until it
# answers. gw_stop ends it.
gw_launch() {
  "$bin" serve --data-dir "$data" --listen "127.0.0.1:$port_gw" --nginx-mode "$1" \
    --nginx-listen "127.0.0.1:$port_nginx" --sudo "$tmp/ngx/sudo" \
    --nginx-pid-file "$tmp/ngx/nginx.pid" --regen-allowlist "" --hestia-allowlist "" \
    --zones z1.test --versions-retained "${VERSIONS_RETAINED:-3}" >>"$tmp/gateway.log" 2>&1 &
  gw_pid=$!
  gateway="http://127.0.0.1:$port_gw"
  for _ in $(seq 1 100); do curl -fs -o /dev/null "$gateway/healthz" && break; sleep 0.1; done
}
gw_stop() {
  kill "$gw_pid" && wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
}

create_site() {  # slug
  curl -fsS -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"slug\": \"$1\"}" "$gateway/v1/sites"
}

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

# The gateway's peak resident memory: reset before a step, read after it.
gw_peak_reset() { echo 5 >"/proc/$gw_pid/clear_refs"; }
gw_peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$gw_pid/status"; }

# The workers of the bench's nginx that still accept connections. After a
# reload nginx's master starts new workers and tells the old ones to stop
# about 100 ms later; until then a new connection may reach either, so a
# reload has settled once none of the old ones accepts: each has exited or
# its title reads "worker process is shutting down".
ngx_accepting() {
  local master pid title
  master=$(cat "$tmp/ngx/nginx.pid")
  for pid in $(cat "/proc/$master/task/$master/children"); do
    title=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    case $title in
      *"shutting down"*) ;;
      *"worker process"*) echo "$pid" ;;
    esac
  done
}
wait_retired() {  # pid...: until none of these workers accepts (at most 60 s)
  local pid title busy
  for _ in $(seq 1 12000); do
    busy=0
    for pid in "$@"; do
      title=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
      case $title in
        *"shutting down"*) ;;
        *"worker process"*) busy=1 ;;
      esac
    done
    [ "$busy" = 0 ] && return 0
    sleep 0.005
  done
  echo "nginx's old workers still accept after 60 s" >&2
  return 1
}

# tools_publish host version < zip: a publish done by hand, the archive read
# from standard input: curl -T to nginx's WebDAV, unzip, sha256sum of every
# file, the link, the block, nginx -t, the reload, a wait until the old
# workers stopped accepting and curl until the new version is served (the
# state the gateway proves before it answers, not merely a first new answer),
# and the release before the last three removed (the gateway retains three).
# Sets upload_bytes.
tools_publish() {
  local host=$1 i=$2 site_dir="$manual/sites/$1"
  local upload="$tmp/dav/upload-$host-$i.zip" release="$site_dir/releases/$i"
  curl -fsS -T - "http://127.0.0.1:$port_nginx/dav/upload-$host-$i.zip"
  upload_bytes=$(stat -c %s "$upload")
  unzip -q "$upload" -d "$release"
  (cd "$release" && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null)
  rm -f "$upload"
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
  local old
  old=$(ngx_accepting)
  "$tmp/ngx/sudo" -n /usr/bin/systemctl reload nginx >/dev/null 2>&1
  # shellcheck disable=SC2086  # one pid a word
  wait_retired $old
  wait_served "$host" "$i"
  if [ "$i" -gt 3 ]; then rm -rf "$site_dir/releases/$((i - 3))"; fi
}
