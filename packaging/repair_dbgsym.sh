#!/usr/bin/env bash
# Makes CPack's debug-symbol package whole, as Debian's own are:
#   repair_dbgsym.sh PACKAGE.ddeb
# - md5sums with paths inside the package (CPack 3.25 writes build paths);
# - /usr/share/doc/<name>-dbgsym as a link to the main package's folder,
#   which carries the copyright and the changelog;
# - debug files not executable; every time stamp the one of the last commit.
set -euo pipefail
ddeb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

dpkg-deb --raw-extract "$ddeb" "$root"
package=$(dpkg-deb --field "$ddeb" Package)
mkdir -p "$root/usr/share/doc"
ln -s "${package%-dbgsym}" "$root/usr/share/doc/$package"
find "$root/usr/lib/debug" -type f -exec chmod 0644 {} +
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
fi
dpkg-deb --root-owner-group -Zxz --build "$root" "$ddeb" >/dev/null
