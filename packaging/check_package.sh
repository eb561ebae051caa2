#!/usr/bin/env bash
# The checks every release passes, on the .deb that ./dev package built:
#   packaging/check_package.sh BUILD_DIR
# lintian (zero errors and warnings) on the package and its -dbgsym, the
# hardening of the program (checksec, and _FORTIFY_SOURCE in the compile
# commands), then an install with apt-get: desktop entry, software-centre
# entry, icons and manual page in place, and the installed client starting.
# The machine is left as it was found: whatever the install added goes again.
# Runs as root or as a user with sudo.
set -euo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")

# shellcheck source=packaging/install_for_check.sh
source "$source_dir/packaging/install_for_check.sh"

deb=$(ls "$build_dir"/veltrane-client_*.deb | head -n1)
ddeb=$(ls "$build_dir"/veltrane-client-dbgsym_*.ddeb | head -n1)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends Recommends

echo "== lintian"
status=0
findings=$(lintian --fail-on error,warning "$deb" "$ddeb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$findings" || true
[ "$status" -eq 0 ] || fail "lintian has findings"
echo "lintian: no errors, no warnings"

echo "== hardening"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work/root"
report=$(checksec --output=json --file="$work/root/usr/bin/veltrane-client")
echo "$report"
for wanted in '"relro":"full"' '"canary":"yes"' '"nx":"yes"' '"pie":"yes"'; do
    grep -qF "$wanted" <<<"$report" || fail "checksec: expected $wanted"
done
# checksec can only count calls the compiler could check, so the flag itself is checked too.
commands="$build_dir/compile_commands.json"
entries=$(grep -F -B1 "\"file\": \"$source_dir/src/" "$commands" | grep -F '"command"') || true
sources=$(grep -c . <<<"$entries") || true
fortified=$(grep -c -- '-D_FORTIFY_SOURCE=2' <<<"$entries") || true
[ "$sources" -gt 0 ] && [ "$fortified" -eq "$sources" ] ||
    fail "_FORTIFY_SOURCE=2 in $fortified of $sources compile commands of the program"
echo "hardening: full RELRO, canary, NX, PIE; _FORTIFY_SOURCE=2 in all $sources program sources"

echo "== install"
install_for_check "$deb" "$work"

id=example.veltrane.Client
test -x /usr/bin/veltrane-client || fail "no /usr/bin/veltrane-client"
desktop-file-validate "/usr/share/applications/$id.desktop" || fail "desktop entry"
appstreamcli validate --no-net "/usr/share/metainfo/$id.metainfo.xml" || fail "metainfo"
grep -qx "Icon=$id" "/usr/share/applications/$id.desktop" || fail "desktop entry names another icon"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
    "/usr/share/metainfo/$id.metainfo.xml" || fail "metainfo launches another entry"
test -f "/usr/share/icons/hicolor/scalable/apps/$id.svg" || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
    icon="/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "icon $icon"
done
man -l /usr/share/man/man1/veltrane-client.1.gz >/dev/null || fail "manual page"
echo "installed: program, desktop entry, metainfo, icons 16-256 px and SVG, manual page"

# The installed program starts and keeps running until it is told to stop.
QT_QPA_PLATFORM=offscreen /usr/bin/veltrane-client &
pid=$!
sleep 3
kill -0 "$pid" || fail "the installed client did not keep running"
kill "$pid"
wait "$pid" || true
echo "package check passed"
