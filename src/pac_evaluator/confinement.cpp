#include "confinement.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/landlock.h>
#include <memory>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rights of Landlock ABIs newer than some kernel headers (Debian 12's know 2).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

extern char **environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with
                       // _GNU_SOURCE

namespace pac_confinement {
namespace {

// The client's environment should be empty; whatever it holds all the
// same is wiped where exec(2) put it, not only unlinked from environ.
void wipe_environment()
{
    for (char **entry = environ; entry && *entry; ++entry) {
        std::memset(*entry, 0, std::strlen(*entry));
    }
    clearenv();
    // The C library reads the zone file once, now; with TZ unset it would
    // look at /etc/localtime again on every mktime(3), as the interpreter's
    // Date does. The PAC functions take the client's zone from each request.
    setenv("TZ", "UTC0", 1);
    tzset();
}

// struct landlock_ruleset_attr as the newest kernels read it; a kernel is
// told only as much of it as its ABI knows.
struct RulesetAttributes
{
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

int landlock_abi()
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every right the kernel's Landlock ABI can refuse, handled, with no rule
// that grants one back.
int restrict_everything()
{
    const int abi = landlock_abi();
    if (abi == 0) {
        return 0;
    }
    RulesetAttributes attributes;
    attributes.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // ABI 1: bits 0-12
    if (abi >= 2) {
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 5) {
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    std::size_t size = sizeof(std::uint64_t);
    if (abi >= 4) {
        attributes.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 6) {
        attributes.scoped = LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
        size = sizeof(attributes);
    }
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) {
        return 0;
    }
    const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted ? abi : 0;
}

bool limit_resources()
{
    struct Limit
    {
        int resource;
        rlim_t value;
    };
    // Soft and hard alike: the filter below refuses setrlimit and prlimit
    // too, but a root-owned evaluator could otherwise raise a hard limit.
    const std::array<Limit, 5> limits = {{
        {RLIMIT_CORE, 0},
        {RLIMIT_FSIZE, 0},
        {RLIMIT_NOFILE, OPEN_FILES_LIMIT},
        // Not enforced for root; the filter refuses fork and clone for all.
        {RLIMIT_NPROC, 0},
        {RLIMIT_AS, ADDRESS_SPACE_LIMIT},
    }};
    bool all = true;
    for (const Limit &limit : limits) {
        const rlimit value{limit.value, limit.value};
        all = setrlimit(limit.resource, &value) == 0 && all;
    }
    return all;
}

struct FilterDeleter
{
    void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// CLOCK_REALTIME (0) to CLOCK_TAI (11), and ids no clock has yet.
constexpr scmp_datum_t SYSTEM_CLOCK_IDS = 0xF;

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value)
{
    scmp_arg_cmp compare = {};
    compare.arg = arg;
    compare.op = SCMP_CMP_EQ;
    compare.datum_a = value;
    return compare;
}

scmp_arg_cmp without_bits(unsigned arg, scmp_datum_t bits)
{
    scmp_arg_cmp compare = {};
    compare.arg = arg;
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = bits;
    compare.datum_b = 0;
    return compare;
}

// The calls the evaluator makes after it confined itself, each found by
// tracing it (strace) on scripts that use every PAC function, their own
// dates, large strings and arrays, deep recursion, and memory past the
// heap's bound (tests/pac_evaluator/test_pac_evaluator.cpp runs them all
// under this filter); any other call kills it. Killing, not an error
// number: a taken-over evaluator learns nothing by trying, and the client
// sees the end of the pipe at once.
Filter allow_list()
{
    Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter ||
        seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
        return nullptr;
    }
    struct Rule
    {
        int call;
        std::array<scmp_arg_cmp, 1> arguments;
        unsigned count;
    };
    const std::array<Rule, 10> rules = {{
        // The client's requests and its answers to questions, on fd 0 only.
        {SCMP_SYS(read), {equal(0, STDIN_FILENO)}, 1},
        // Answers and questions, on fd 1 only; never fd 2.
        {SCMP_SYS(write), {equal(0, STDOUT_FILENO)}, 1},
        // The C library's allocator: the heap, mappings for large blocks
        // and their growth (realloc: the interpreter's stack, when a
        // script recurses deeply), never executable: there is no JIT to
        // need it, and nothing can make a mapping executable later (no
        // mprotect).
        {SCMP_SYS(brk), {}, 0},
        {SCMP_SYS(mmap), {without_bits(2, PROT_EXEC)}, 1},
        {SCMP_SYS(munmap), {}, 0},
        {SCMP_SYS(mremap), {}, 0},
        // The end: _exit(2) and a return from main.
        {SCMP_SYS(exit_group), {}, 0},
        // The clocks, which give nothing away: the interpreter reads the
        // time when it makes its heap, and a script's Math.random() and
        // performance.now() do too. The vDSO answers these without a call
        // on most machines, but falls back to the real call where the
        // clock source can't be read from user space (hpet, acpi_pm, some
        // hypervisors, vdso=0): without them there, every evaluator would
        // be killed at its start. The system's clocks only (ids 0-15,
        // its own CPU time among them): the negative ids name another
        // process's or thread's CPU time, which would tell which processes
        // exist and when the client (or a terminal) works, to the
        // nanosecond.
        {SCMP_SYS(clock_gettime), {without_bits(0, ~SYSTEM_CLOCK_IDS)}, 1},
        {SCMP_SYS(gettimeofday), {}, 0},
        {SCMP_SYS(time), {}, 0},
    }};
    for (const Rule &rule : rules) {
        if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, rule.call, rule.count,
                                   rule.arguments.data()) != 0) {
            return nullptr;
        }
    }
    return filter;
}

} // namespace

bool tie_to_parent(long parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return parent > 0 && static_cast<long>(getppid()) == parent;
}

Layers confine(const Options &options)
{
    wipe_environment();
    Layers layers;
    layers.no_new_privileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (options.landlock && layers.no_new_privileges) {
        layers.landlock_abi = restrict_everything();
    }
    // Made before the limits: libseccomp allocates as it builds.
    Filter filter = options.seccomp && layers.no_new_privileges ? allow_list() : nullptr;
    if (options.resource_limits) {
        layers.resource_limits = limit_resources();
    }
    if (filter) {
        layers.seccomp = seccomp_load(filter.get()) == 0;
    }
    return layers;
}

} // namespace pac_confinement
