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
# the gateway's peak resident memory (VmHWM, reset before the step) is read
# around a publish of a ~500 MB archive. How the cost grows with the site, with
# the CLI packing, is bench/publish/scale.sh.
#
#   bench/publish/run.sh [build-dir]
#
# build-dir defaults to build/release and must be configured already; the
# script builds the quorvane target there. Environment: RUNS (10), PORT_GW
# (18191), PORT_NGINX (18192), SKIP_BIG.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-10}
. "$root/bench/publish/lib.sh"
bench_start
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$manual/sites/bench.z1.test/releases"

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

create_site gw

# The two take turns, so a machine whose speed drifts disturbs both alike.
host=bench.z1.test
gw_times=()
tools_times=()
ratios=()
for i in $(seq 1 "$runs"); do
  t0=$(now)
  code=$(curl -s -o "$tmp/receipt.json" -w '%{http_code}' -H "$auth" \
    -F "archive=@$tmp/site.zip;filename=site.zip" "$gateway/v1/sites/gw/versions")
  [ "$code" = 201 ] || { echo "gateway publish answered $code: $(cat "$tmp/receipt.json")" >&2; exit 1; }
  wait_served gw.z1.test "$i"
  t1=$(now)
  gw_times+=("$(ms "$t0" "$t1")")

  t0=$(now)
  tools_publish "$host" "$i" <"$tmp/site.zip"
  t1=$(now)
  tools_times+=("$(ms "$t0" "$t1")")
  ratios+=("$(ratio "${gw_times[-1]}" "${tools_times[-1]}")")
done

gw_med=$(printf '%s\n' "${gw_times[@]}" | median)
tools_med=$(printf '%s\n' "${tools_times[@]}" | median)
echo "gateway publish over HTTP (ms): ${gw_times[*]}"
echo "standard tools (ms):            ${tools_times[*]}"
echo "median: gateway $gw_med ms, tools $tools_med ms, ratio $(ratio "$gw_med" "$tools_med");" \
  "median of the pairwise ratios $(printf '%s\n' "${ratios[@]}" | median)"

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
  create_site big
  before=$(gw_peak_kb)
  gw_peak_reset
  t0=$(now)
  code=$(curl -s -o "$tmp/big.json" -w '%{http_code}' -H "$auth" \
    -H "X-Archive-Size: $(stat -c %s "$tmp/big.zip")" \
    -F "archive=@$tmp/big.zip;filename=site.zip" "$gateway/v1/sites/big/versions")
  t1=$(now)
  after=$(gw_peak_kb)
  echo "big archive: $(stat -c %s "$tmp/big.zip") bytes, answer $code in $(ms "$t0" "$t1") ms"
  echo "gateway peak RSS (VmHWM): ${before} kB before, ${after} kB during the big publish"
fi
