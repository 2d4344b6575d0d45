#!/bin/sh
# Stands in for sudo in tests. Accepts exactly the two commands the static lane
# runs through sudo and maps them onto the test nginx whose configuration lies
# next to this script (the harness copies it there):
#   sudo -n <.../nginx> -t               -> nginx -t -c <dir>/nginx.conf -p <dir>/
#   sudo -n <.../systemctl> reload nginx -> nginx -s reload -c <dir>/nginx.conf -p <dir>/
# Anything else is refused with exit status 1, like a missing sudo rule.
# Only shell built-ins before the exec: every publish runs this twice, and
# the harness should not cost more than the real sudo would.
set -u
case "$0" in
  */*) dir=${0%/*} ;;
  *) dir=. ;;
esac
nginx=/usr/sbin/nginx

refuse() {
  echo "sudo: a password is required (the test stand-in refuses: $*)" >&2
  exit 1
}

[ "$#" -ge 2 ] && [ "$1" = "-n" ] || refuse "$@"
shift
program=${1##*/}
shift
case "$program $*" in
  "nginx -t")
    exec "$nginx" -t -c "$dir/nginx.conf" -p "$dir/"
    ;;
  "systemctl reload nginx")
    exec "$nginx" -s reload -c "$dir/nginx.conf" -p "$dir/"
    ;;
  *)
    refuse "$program" "$@"
    ;;
esac
