#pragma once

// What the proxy lookup helper does to itself before its first lookup: it
// runs a PAC script that any host answering for "wpad" may have written, so
// it gives up what a hijacked helper could misuse. Each layer the kernel
// lacks is left out, silently; the others still hold.

#include <string>
#include <vector>

namespace helper_confinement {

// The files and folders the helper may read or run beyond the system's own.
struct Allowances
{
    std::vector<std::string> readable;   // folders or files, read only
    std::vector<std::string> executable; // programs libproxy itself runs
    // Files it may open for writing, never create: dconf's change flag
    // only, which dconf opens read-write and maps, or it reopens its
    // database and complains on every read.
    std::vector<std::string> flag_files;
};

// The layers that took hold.
struct Layers
{
    bool no_new_privileges = false;
    bool no_core_dumps = false;
    int landlock_abi = 0; // 0: no file-system layer (kernel without Landlock)
    bool seccomp = false;
};

// The desktop's settings, as libproxy finds them from `environment`'s
// XDG_* and HOME variables, and what libproxy runs for this desktop.
Allowances allowances_for_desktop();

// No new privileges, no core dumps, no file written, created, removed or
// renamed, nothing run but `allowances.executable`, no system call that
// reaches other processes or the kernel's configuration (ptrace, mounts,
// namespaces, bpf, modules, keyrings ...), and signals and resource limits
// for itself and its own process group only. Irreversible for this process
// and everything it starts.
Layers confine(const Allowances &allowances);

} // namespace helper_confinement
