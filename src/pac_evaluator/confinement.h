#pragma once

// What the PAC evaluator does to itself before it reads a byte: it runs a
// script that anyone answering for "wpad" may have written, in an
// interpreter that has had memory bugs, so a taken-over evaluator must be
// able to do nothing but compute and answer on its two pipes. Each layer
// the kernel lacks is left out, silently; the others still hold.

#include <cstddef>

namespace pac_confinement {

// The bound on the evaluator's address space: the interpreter's heap
// (pac::Engine::HEAP_LIMIT), the program and its libraries, and room to spare.
constexpr std::size_t ADDRESS_SPACE_LIMIT = std::size_t{256} * 1024 * 1024;
// Descriptors 0, 1 and 2 only: no new one of any kind.
constexpr int OPEN_FILES_LIMIT = 3;

// Which layers to take; only the tests leave one out, to show what each holds.
struct Options
{
    bool resource_limits = true;
    bool landlock = true;
    bool seccomp = true;
};

// The layers that took hold.
struct Layers
{
    bool no_new_privileges = false;
    bool resource_limits = false;
    int landlock_abi = 0; // 0: none (kernel without Landlock, or left out)
    bool seccomp = false;
};

// Killed when its parent ends (PR_SET_PDEATHSIG, SIGKILL); true when
// `parent` is still its parent after that, so that a parent which ended
// just before cannot have been missed.
bool tie_to_parent(long parent);

// Wipes the environment it was given (the time zone becomes UTC, fixed, so
// that no later call looks for a zone file), then: no new privileges;
// Landlock refusing every file right and, on ABI 4 and later, every TCP
// bind and connect, on ABI 6 and later signals and abstract unix sockets
// outside itself; no core dump, no file written (RLIMIT_FSIZE 0), no new
// descriptor, no new process, at most ADDRESS_SPACE_LIMIT of memory; and a
// seccomp filter that kills the process on any call but reading fd 0,
// writing fd 1, non-executable memory and exit. Irreversible.
Layers confine(const Options &options = {});

} // namespace pac_confinement
