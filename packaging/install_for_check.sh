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
    if dpkg-query -W -f='${Status}' veltrane-client 2>/dev/null | grep -q 'install ok installed'; then
        fail "veltrane-client is installed already; the check installs and removes it, so remove it first"
    fi
    dpkg-query -W -f='${Package}\n' | sort >"$CHECK_WORK/packages-before"
    trap restore_machine EXIT
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "$(realpath "$deb")" >/dev/null
}

restore_machine() {
    local added
    added=$(dpkg-query -W -f='${Package}\n' | sort | comm -13 "$CHECK_WORK/packages-before" - |
        tr '\n' ' ')
    if [ -n "$added" ]; then
        # shellcheck disable=SC2086 # one word per package
        as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >/dev/null || true
    fi
    rm -rf "$CHECK_WORK"
}
