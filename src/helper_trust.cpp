#include "helper_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True when `uid` is how this user namespace shows an owner it has no id
// for (the kernel's overflow id, 65534), not a user it really has. In a
// container, a sandbox or a test's own namespace, root's folders show so.
bool unmapped_owner(uid_t uid)
{
    unsigned long overflow = 0;
    if (FILE *file = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
        const int read = std::fscanf(file, "%lu", &overflow);
        std::fclose(file);
        if (read != 1 || uid != overflow) {
            return false;
        }
    } else {
        return false;
    }
    FILE *map = std::fopen("/proc/self/uid_map", "re");
    if (map == nullptr) {
        return false;
    }
    bool mapped = false;
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
        if (overflow >= inside && overflow - inside < count) {
            mapped = true;
        }
    }
    std::fclose(map);
    return !mapped;
}

// Why `status` (of `what`: "it" or "its folder ...") lets someone other
// than this user or root change what runs, or "" when nothing does.
// `above_client`: the folder holds the running program too, so whoever owns
// it has that already; an owner this namespace can't name may be root there.
std::string untrusted(const struct stat &status, const std::string &what, bool above_client)
{
    if (status.st_uid != 0 && status.st_uid != geteuid() &&
        !(above_client && unmapped_owner(status.st_uid))) {
        return what + " is owned by user " + std::to_string(status.st_uid);
    }
    // A sticky folder (/tmp) is the exception: others may add to it, but
    // can't remove or rename what this user or root owns there, and the
    // next step on the path is checked to be such.
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky_folder = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if (others_write && !sticky_folder) {
        return what + " is writable by others";
    }
    return {};
}

// The folder of the running program, without links, or "" if unknown.
std::string own_folder()
{
    std::string folder;
    if (char *real = realpath("/proc/self/exe", nullptr)) {
        folder = real;
        std::free(real);
    }
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    folder.resize(slash == 0 ? 1 : slash);
    return folder;
}

// Why the file at `path`, a path without links (realpath), and the folders
// above it are open to someone other than this user or root, or "" when
// they aren't. OpenSSH's rule for a user's own files, from the file up to "/".
std::string untrusted_path(const std::string &path, const struct stat &file)
{
    if (std::string reason = untrusted(file, "it", false); !reason.empty()) {
        return reason;
    }
    const std::string client_folder = own_folder();
    // `path` holds no link: each folder checked is the one the program is
    // started from, and none can be swapped by anyone else in between.
    std::string folder = path;
    while (folder != "/") {
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        folder.resize(slash == 0 ? 1 : slash);
        struct stat status = {};
        if (lstat(folder.c_str(), &status) != 0) {
            return "its folder " + folder + " can't be read: " + std::strerror(errno);
        }
        const bool above_client = !client_folder.empty() &&
                                  (folder == "/" || client_folder == folder ||
                                   client_folder.compare(0, folder.size() + 1, folder + "/") == 0);
        if (std::string reason = untrusted(status, "its folder " + folder, above_client);
            !reason.empty()) {
            return reason;
        }
    }
    return {};
}

// Why the links on `path` as it is named (not resolved) could have been
// made by someone other than this user or root, or "" when none could: a
// link to a program of root's (/bin/sh), planted where the helper is looked
// for, passes every check of the path it leads to. Each link and every
// folder above it on the named path must be this user's or root's.
std::string untrusted_links(const std::string &path)
{
    const std::string client_folder = own_folder();
    bool below_link = false;
    std::string at = path;
    while (!at.empty() && at[0] == '/' && at != "/") {
        struct stat status = {};
        if (lstat(at.c_str(), &status) != 0) {
            return at + " can't be read: " + std::strerror(errno);
        }
        const bool link = S_ISLNK(status.st_mode);
        if (link || below_link) {
            const bool above_client =
                !client_folder.empty() &&
                (client_folder == at || client_folder.compare(0, at.size() + 1, at + "/") == 0);
            // A link's own mode means nothing: only its owner counts.
            if (link && status.st_uid != 0 && status.st_uid != geteuid() &&
                !(above_client && unmapped_owner(status.st_uid))) {
                return "the link " + at + " is owned by user " + std::to_string(status.st_uid);
            }
            if (!link) {
                if (std::string reason =
                        untrusted(status, "the folder " + at + " of a link", above_client);
                    !reason.empty()) {
                    return reason;
                }
            }
            below_link = true;
        }
        const std::size_t slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);
    }
    return {};
}

} // namespace

namespace helper_trust {

Checked check(const std::string &path)
{
    Checked checked;
    if (char *real = realpath(path.c_str(), nullptr)) {
        checked.resolved = real;
        std::free(real);
    }
    struct stat status = {};
    if (checked.resolved.empty() || stat(checked.resolved.c_str(), &status) != 0) {
        checked.problem = errno == ENOENT ? std::string("is missing")
                                          : std::string("can't be read: ") + std::strerror(errno);
        return checked;
    }
    if (!S_ISREG(status.st_mode) || access(checked.resolved.c_str(), X_OK) != 0) {
        checked.problem = "is not executable";
        return checked;
    }
    // Never a helper that another user could have put there or changed.
    if (std::string reason = untrusted_path(checked.resolved, status); !reason.empty()) {
        checked.problem = "is refused: " + reason;
        return checked;
    }
    if (std::string reason = untrusted_links(path); !reason.empty()) {
        checked.problem = "is refused: " + reason;
    }
    return checked;
}

} // namespace helper_trust
