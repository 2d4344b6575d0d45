#!/usr/bin/env bash
# Starts a gateway (dry-run nginx mode, a scratch data root) on loopback and
# runs hostile.py against it: silent, slow-header, stalled-body, idle
# kept-alive and trickling-body connections and huge /mcp batches while a
# fresh client asks /healthz every 100 ms. First, when wrk is there (WRK=0
# skips it), `wrk -t2 -c50` on /healthz for a plain throughput figure.
#
#   bench/http/hostile.sh [build-dir] [hostile.py flags...]
#
# build-dir defaults to build/release and must hold a built quorvane. PORT
# (18093) sets the gateway's port. Takes about five minutes with the defaults.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
shift || true
port=${PORT:-18093}
bin=$(find "$build" -name quorvane -type f -perm -u+x | head -n1)
[ -n "$bin" ] || { echo "hostile.sh: no quorvane under $build" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The gateway may hold as many descriptors as the machine lets it.
ulimit -n "$(ulimit -Hn)"
"$bin" serve --data-dir "$tmp/root" --listen "127.0.0.1:$port" --nginx-mode dryrun --sudo "" \
  --zones bench.test >"$tmp/gateway.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
if [ "${WRK:-1}" != 0 ] && command -v wrk >/dev/null; then
  echo "wrk -t2 -c50 -d10s /healthz (load $(cut -d' ' -f1 /proc/loadavg)):"
  wrk -t2 -c50 -d10s "http://127.0.0.1:$port/healthz" | grep -E "Requests/sec|Latency"
fi
token=$("$bin" admin bootstrap-token --data-dir "$tmp/root" --login bench 2>/dev/null | tail -n1) || token=""
python3 "$root/bench/http/hostile.py" --addr "127.0.0.1:$port" --pid "$pid" --token "$token" "$@"
if kill -0 "$pid" 2>/dev/null; then
  echo "gateway still running at the end"
else
  echo "gateway DIED; its log:"
  tail -20 "$tmp/gateway.log"
fi
