# Sourced by the package checks: installs a .deb for the length of the check
# and leaves the machine as it was found. Root, or a user with sudo.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# install_for_check DEB WORK_DIR: installs DEB with apt-get; on exit, purges
# veltrane-client and whatever else the install brought, and removes WORK_DIR.
install_for_check() {
    local deb=$1
    CHECK_WORK=$2
    if dpkg-query -W -f='${Status}' veltrane-client 2>/dev/null | grep 'install ok installed' >/dev/null; then
        fail "veltrane-client is installed already; the check installs and removes it, so remove it first"
    fi
    present_packages >"$CHECK_WORK/packages-before"
    trap restore_machine EXIT
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "$(realpath "$deb")" >/dev/null
    # Noted now, while nothing else can have installed anything since: apt
    # held dpkg's lock. Packages others install later are not ours to purge.
    packages_added >"$CHECK_WORK/packages-added"
}

# Purges what the install added. A purge that fails, or leaves any of it
# behind, is reported and fails the check: the machine is not as it was found.
restore_machine() {
    local added left status=0
    if [ -f "$CHECK_WORK/packages-added" ]; then
        added=$(cat "$CHECK_WORK/packages-added")
    else
        added=$(packages_added) # the install itself failed part-way
    fi
    if [ -n "$added" ]; then
        # shellcheck disable=SC2086 # one word per package
        as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >"$CHECK_WORK/purge.log" 2>&1 ||
            status=$?
        left=$(present_packages | comm -12 <(tr ' ' '\n' <<<"$added" | sort) - | tr '\n' ' ' |
            sed 's/ $//')
        if [ "$status" -ne 0 ] || [ -n "$left" ]; then
            cat "$CHECK_WORK/purge.log" >&2
            echo "FAIL: could not restore the machine: apt-get purge exited with $status;" \
                "still installed: ${left:-none}" >&2
            rm -rf "$CHECK_WORK"
            exit 1
        fi
    fi
    rm -rf "$CHECK_WORK"
}

# Every package with files or configuration on the machine; a purged one
# may stay in dpkg's records as not-installed.
present_packages() {
    dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 != "not-installed" { print $2 }' | sort
}

packages_added() {
    present_packages | comm -13 "$CHECK_WORK/packages-before" - | tr '\n' ' ' | sed 's/ $//'
}
