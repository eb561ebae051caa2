#pragma once

#include <string>

// The check that a helper program the client starts could have been put
// there or changed by no one but this user or root: the program, every
// folder above it, and every link on the path it is named by. A helper runs
// with the client's rights, and it is looked for beside the client, which
// may be a copy in a shared folder.
namespace helper_trust {

struct Checked
{
    // `path` with every link resolved: the program to start, so that no link
    // on the way can lead elsewhere between the check and the start.
    std::string resolved;
    // "" when it may run, else what is wrong, to follow the program's path in
    // a message: "is missing", "is not executable", "is refused: <why>" ...
    std::string problem;
};

Checked check(const std::string &path);

} // namespace helper_trust
