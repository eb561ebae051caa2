#pragma once

#include <QString>

// What entering private namespaces came to: both empty when it worked.
struct PrivateNamespaces
{
    QString kernel_refusal; // the kernel allows no private user namespace: skip
    QString setup_failure;  // it does, but the user could not be mapped into it
};

// Enters a private user namespace and those named in `more` (CLONE_NEWNS,
// CLONE_NEWNET ...), as `unshare -Ur` does: the user is root inside it, and
// only there, so a test runs the same for root and for a normal user.
// Must run before any thread exists: a threaded process can't unshare.
PrivateNamespaces enter_private_namespaces(int more);

// `what`, then errno's text.
QString with_errno(const char *what);
