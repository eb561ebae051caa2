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
# shellcheck source=packaging/install_for_check.sh
source "$(dirname "$0")/install_for_check.sh"

# The source folder as CMake recorded it in the compile commands: through a
# symlink that is not the path realpath gives.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
[ -n "$source_dir" ] || fail "$build_dir is not a configured build folder"

# The package of the version this build folder is configured for, not
# whichever one an earlier version left beside it.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$build_dir/veltrane-client_${version}_$arch.deb"
ddeb="$build_dir/veltrane-client-dbgsym_${version}_$arch.ddeb"
if [ -z "$version" ] || [ ! -f "$deb" ] || [ ! -f "$ddeb" ]; then
    fail "no package of version ${version:-?} in $build_dir; build it with ./dev package"
fi
[ "$deb" -nt "$build_dir/src/veltrane-client" ] ||
    fail "$deb is older than the program in $build_dir; build it again with ./dev package"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends Recommends
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
# Every package it names is a real package of this release: not missing, and
# not an empty transitional one.
for name in $(dpkg-deb --field "$deb" Depends Recommends |
    sed -E 's/^[A-Za-z-]+://; s/\([^)]*\)//g; s/[,|]/ /g'); do
    description=$(apt-cache show --no-all-versions "$name" 2>/dev/null |
        grep -E '^Description(-[a-z]{2}(_[A-Z]{2})?)?:') ||
        fail "the package names $name, which this release does not have"
    ! grep -qiE '\btransitional\b' <<<"$description" ||
        fail "the package names $name, an empty transitional package here: $description"
done
echo "Depends and Recommends: real packages of this release"

# Whatever the checks write goes in here, and with it: lintian's temporary
# files, and the installed client's runtime folder (without one, Qt would
# make /tmp/runtime-$USER and leave it).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/tmp" "$work/runtime"

echo "== lintian"
status=0
findings=$(TMPDIR="$work/tmp" lintian --fail-on error,warning "$deb" "$ddeb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$findings" || true
[ "$status" -eq 0 ] || fail "lintian has findings"
echo "lintian: no errors, no warnings"

echo "== hardening"
dpkg-deb --extract "$deb" "$work/root"
helper=/usr/libexec/veltrane-client/veltrane-pac-evaluator
for program in /usr/bin/veltrane-client "$helper"; do
    report=$(checksec --output=json --file="$work/root$program")
    echo "$report"
    for wanted in '"relro":"full"' '"canary":"yes"' '"nx":"yes"' '"pie":"yes"'; do
        grep -qF "$wanted" <<<"$report" || fail "checksec of $program: expected $wanted"
    done
done
# checksec can only count calls the compiler could check, so the flag itself
# is checked too: level 2 or higher, by the last definition of each command.
commands="$build_dir/compile_commands.json"
entries=$(grep -F -B1 "\"file\": \"$source_dir/src/" "$commands" | grep -F '"command"') || true
sources=$(grep -c . <<<"$entries") || true
fortified=0
while IFS= read -r entry; do
    last=$(grep -oE -- '-[DU] ?_FORTIFY_SOURCE(=[0-9]+)?' <<<"$entry" | tail -n1) || true
    [[ $last =~ ^-D\ ?_FORTIFY_SOURCE=([2-9]|[1-9][0-9]+)$ ]] && fortified=$((fortified + 1))
done <<<"$entries"
[ "$sources" -gt 0 ] && [ "$fortified" -eq "$sources" ] ||
    fail "_FORTIFY_SOURCE of 2 or more in $fortified of $sources compile commands of the program"
echo "hardening: full RELRO, canary, NX, PIE (client and PAC evaluator); _FORTIFY_SOURCE>=2 in all $sources program sources"

echo "== install"
install_for_check "$deb" "$work"

id=example.veltrane.Client
test -x /usr/bin/veltrane-client || fail "no /usr/bin/veltrane-client"
test -x "$helper" || fail "no $helper"
# The JavaScript interpreter is the evaluator's alone: the client maps no
# PAC engine, and nothing links libproxy. ldd's output is read whole: grep -q
# in a pipe can end ldd by SIGPIPE, which pipefail turns into a failed check.
client_libraries=$(ldd /usr/bin/veltrane-client) || fail "ldd /usr/bin/veltrane-client failed"
helper_libraries=$(ldd "$helper") || fail "ldd $helper failed"
grep -qE 'libduktape|libproxy' <<<"$client_libraries" && fail "the client links a PAC engine"
grep -q libproxy <<<"$helper_libraries" && fail "the PAC evaluator links libproxy"
grep -q libduktape <<<"$helper_libraries" || fail "the PAC evaluator does not link duktape"
# Its debug symbols are in the -dbgsym package, by build id.
debug_files=$(dpkg-deb --contents "$ddeb")
for program in /usr/bin/veltrane-client "$helper"; do
    build_id=$(readelf -n "$program" | sed -n 's/^ *Build ID: //p')
    grep -qF "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" <<<"$debug_files" ||
        fail "no debug symbols for $program (build id $build_id) in $ddeb"
done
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

# The installed evaluator loads its libraries and, run by hand, says whose it is.
helper_status=0
helper_says=$(timeout 10 "$helper" </dev/null 2>&1) || helper_status=$?
[ "$helper_status" -eq 2 ] && grep -q 'veltrane-client' <<<"$helper_says" ||
    fail "the installed evaluator, run by hand: status $helper_status, $helper_says"
echo "installed: PAC evaluator in $helper, with duktape; the client without"

# The installed program starts and keeps running until it is told to stop.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" /usr/bin/veltrane-client &
pid=$!
sleep 3
kill -0 "$pid" || fail "the installed client did not keep running"
kill "$pid"
wait "$pid" || true
echo "package check passed"
