#!/usr/bin/env bash
# Compares the gateway's HTTP core with nginx on loopback: requests per second
# for a tiny answer ("ok\n"), wrk with 2 threads and 50 connections.
#
#   bench/http/run.sh [build-dir]
#
# build-dir defaults to build/http and must be configured already; the script
# builds http_bench_server there. Environment: DURATION (10s), PORT_CORE
# (18091), PORT_NGINX (18092), NGINX_WORKERS (auto).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/http}
duration=${DURATION:-10s}
port_core=${PORT_CORE:-18091}
port_nginx=${PORT_NGINX:-18092}
workers=${NGINX_WORKERS:-auto}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

cmake --build "$build" -j2 -t http_bench_server >/dev/null
server_bin=$(find "$build" -name http_bench_server -type f -perm -u+x | head -n1)
[ -n "$server_bin" ] || { echo "run.sh: http_bench_server was not built" >&2; exit 1; }

tmp=$(mktemp -d)
core_pid=""
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 1 50); do
    curl -fsS "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "run.sh: nothing answers at $1" >&2
  return 1
}

# The core, through the router, as the gateway serves /healthz.
"$server_bin" "127.0.0.1:$port_core" >"$tmp/core.log" 2>&1 &
core_pid=$!
wait_for "http://127.0.0.1:$port_core/healthz"

# nginx serving the same three bytes as a static file, everything under $tmp.
# Started as root it runs its workers as nobody, so the files must be readable.
mkdir -p "$tmp/www" "$tmp/logs"
printf 'ok\n' >"$tmp/www/healthz"
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/healthz"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$port_nginx;
    root $tmp/www;
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log"
wait_for "http://127.0.0.1:$port_nginx/healthz"

measure() {
  wrk -t2 -c50 -d"$duration" "$1" | tee -a "$tmp/wrk.log" | awk '/^Requests\/sec:/ {print $2}'
}

echo "wrk -t2 -c50 -d$duration, GET /healthz on loopback ($(nproc) cores)"
core_rps=$(measure "http://127.0.0.1:$port_core/healthz")
nginx_rps=$(measure "http://127.0.0.1:$port_nginx/healthz")
printf '%-28s %12s\n' "server" "requests/s"
printf '%-28s %12s\n' "quorvane http core" "$core_rps"
printf '%-28s %12s\n' "nginx ($workers workers)" "$nginx_rps"
grep -E 'Latency|Socket errors|Non-2xx' "$tmp/wrk.log" | sed 's/^/  /' || true
