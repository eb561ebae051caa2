/*
 * Moves the calling process into a new user namespace, with any others asked for, and maps its
 * user and group to root there. The setgroups file is written before gid_map, since the kernel
 * refuses that map to an unprivileged process until setgroups is denied.
 */
#include "private_namespaces.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

bool write_text(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    // The kernel takes an id map in one write, so a short write counts as failure.
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

} // namespace

QString with_errno(const char *what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

PrivateNamespaces enter_private_namespaces(int more)
{
    PrivateNamespaces entered;
    // Read before unshare: until mapped, the ids inside the new namespace read as the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | more) != 0) {
        entered.kernel_refusal = with_errno("the kernel refuses private user namespaces");
        return entered;
    }
    // Root inside the namespace, and only there.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        entered.setup_failure = with_errno("cannot map the user into its namespace");
    }
    return entered;
}
