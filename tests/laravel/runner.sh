#!/bin/sh
# Stands in for the privileged artisan wrapper: looks the app up in the apps
# file next to this script and runs its artisan with its PHP in its
# directory, passing output and exit status through. (The real wrapper also
# switches to the app's user; the tests run as one user.) Every call is
# noted in calls.log, so tests can tell whether the gateway started it.
set -u
here=$(dirname "$0")
echo "$*" >> "$here/calls.log"
app=$1
shift
line=$(awk -v app="$app" '$1 == app { print; exit }' "$here/artisan-apps.conf")
[ -n "$line" ] || { echo "no app $app" >&2; exit 64; }
read -r name hosts user dir php <<EOF_LINE
$line
EOF_LINE
cd "$dir" || exit 65
exec "$php" artisan "$@"
