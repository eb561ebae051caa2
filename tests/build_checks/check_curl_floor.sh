#!/usr/bin/env bash
# The libcurl the build and the package ask for must know every libcurl
# symbol the program uses, by libcurl's own record of when each arrived:
#   check_curl_floor.sh FLOOR LIBCURL_SYMBOLS_MAN_PAGE SOURCE...
set -euo pipefail
floor=$1 symbols=$2
shift 2
[ -r "$symbols" ] || { echo "FAIL: $symbols not found (Debian package libcurl4-doc)" >&2; exit 1; }

# ".IP NAME" followed by "Introduced in X.Y.Z" for every symbol; newer lists
# end the sentence there ("Introduced in 7.87.0."), so only the number counts.
table=$(zcat -f "$symbols" | awk '
    $1 == ".IP" { name = $2 }
    $1 == "Introduced" && match($3, /^[0-9]+(\.[0-9]+)*/) { print name, substr($3, 1, RLENGTH) }')
newest=0 newest_name=
status=0
while read -r name; do
    version=$(awk -v n="$name" '$1 == n { print $2; exit }' <<<"$table")
    if [ -z "$version" ]; then
        echo "FAIL: $name is not in libcurl's symbol list" >&2
        status=1
        continue
    fi
    if [ "$(printf '%s\n%s\n' "$newest" "$version" | sort -V | tail -n1)" = "$version" ]; then
        newest=$version newest_name=$name
    fi
done < <(grep -ohE '\b(CURLOPT|CURLINFO|CURLE|CURL_BLOB|CURL_HTTP_VERSION|CURL_SSLVERSION|CURL_GLOBAL|CURL_ERROR)_[A-Za-z0-9_]+' "$@" | sort -u)

echo "newest libcurl symbol used: $newest_name, from $newest; floor: $floor"
if [ "$(printf '%s\n%s\n' "$floor" "$newest" | sort -V | tail -n1)" != "$floor" ]; then
    echo "FAIL: $newest_name needs libcurl $newest, above the floor $floor" >&2
    status=1
fi
exit "$status"
