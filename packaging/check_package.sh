#!/usr/bin/env bash
# Installs the built .deb with its computed dependencies, checks what it put
# where, starts the installed client on the offscreen platform, and removes it.
#   packaging/check_package.sh BUILD_DIR
set -euo pipefail
build_dir=$1
deb=$(ls "$build_dir"/veltrane-client_*.deb | head -n1)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$(realpath "$deb")" >/dev/null
trap 'apt-get remove -y -qq veltrane-client >/dev/null || true' EXIT

test -x /usr/bin/veltrane-client
desktop-file-validate /usr/share/applications/veltrane-client.desktop

# The installed program starts and keeps running until it is told to stop.
QT_QPA_PLATFORM=offscreen /usr/bin/veltrane-client &
pid=$!
sleep 3
kill -0 "$pid" || { echo "FAIL: the installed client did not keep running" >&2; exit 1; }
kill "$pid"
wait "$pid" || true
echo "package check passed"
