#include "confinement.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/sockios.h>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

// Rights of Landlock ABIs newer than some kernel headers (Debian 12's know 2).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace helper_confinement {
namespace {

constexpr std::uint64_t READ_RIGHTS = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// struct landlock_ruleset_attr as the newest kernels read it; a kernel is
// told only as much of it as its ABI knows.
struct RulesetAttributes
{
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// Every file-system right that Landlock ABI `abi` can refuse.
std::uint64_t handled_rights(int abi)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // ABI 1: bits 0-12
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 5) {
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    return rights;
}

bool add_path_rule(int ruleset, const std::string &path, std::uint64_t rights)
{
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false; // absent: nothing to allow
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        close(fd);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        // Folder rights can't be granted on a file.
        rights &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                  LANDLOCK_ACCESS_FS_WRITE_FILE;
    }
    struct landlock_path_beneath_attr rule = {};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    const long added =
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(fd);
    return added == 0;
}

// The system's programs, libraries and data, its configuration, the
// kernel's views of this process and the machine, the devices every
// program may read, and the system's dconf databases: read only. Not the
// rest of /dev (the user's terminals, /dev/shm) nor of /run.
constexpr std::array<const char *, 16> SYSTEM_READABLE = {
    "/usr",      "/bin",        "/sbin",        "/lib",       "/lib32",    "/lib64",
    "/libx32",   "/etc",        "/sys",         "/proc/self", "/dev/null", "/dev/zero",
    "/dev/full", "/dev/random", "/dev/urandom", "/run/dconf",
};

// The folder of the name servers' list that /etc/resolv.conf leads to
// (systemd-resolved's, NetworkManager's, resolvconf's under /run): a
// folder, as they replace the file whenever the network changes.
std::string name_servers_folder()
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        realpath("/etc/resolv.conf", nullptr), &std::free);
    if (!resolved) {
        return {};
    }
    const std::string path = resolved.get();
    return path.substr(0, path.rfind('/'));
}

int landlock_abi()
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

int restrict_files(const Allowances &allowances)
{
    const int abi = landlock_abi();
    if (abi == 0) {
        return 0;
    }
    RulesetAttributes attributes;
    attributes.handled_access_fs = handled_rights(abi);
    std::size_t size = sizeof(std::uint64_t);
    if (abi >= 6) {
        // Signals only to itself and what it started: never to the client.
        // Nor a connection to an abstract unix socket of a process outside
        // (the X server's): the user's session in a few calls.
        attributes.scoped = LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
        size = sizeof(attributes);
    }
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) {
        return 0;
    }
    for (const char *path : SYSTEM_READABLE) {
        add_path_rule(ruleset, path, READ_RIGHTS);
    }
    if (const std::string folder = name_servers_folder(); !folder.empty()) {
        add_path_rule(ruleset, folder, READ_RIGHTS);
    }
    for (const std::string &path : allowances.readable) {
        add_path_rule(ruleset, path, READ_RIGHTS);
    }
    for (const std::string &path : allowances.executable) {
        add_path_rule(ruleset, path, LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE);
    }
    for (const std::string &path : allowances.flag_files) {
        // Made now, as dconf would make it, since the helper may make no
        // file later: dconf's service removes it on every change. A regular
        // file itself, never one a link leads to.
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat status = {};
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            add_path_rule(ruleset, path,
                          LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted ? abi : 0;
}

struct FilterDeleter
{
    void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};

// System calls a PAC script's process never needs, refused with EPERM:
// other processes' memory, mounts and namespaces, the kernel's programs,
// modules and keyrings, and the calls that widen what an exploit can reach.
constexpr std::array<const char *, 78> REFUSED_CALLS = {
    // A session or group of its own would escape the group kill at the
    // deadline; the client gave the helper its session when it started it.
    "setsid",
    "setpgid",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "process_madvise",
    "pidfd_getfd",
    "mount",
    "umount",
    "umount2",
    "pivot_root",
    "chroot",
    "mount_setattr",
    "move_mount",
    "open_tree",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "unshare",
    "setns",
    "bpf",
    "init_module",
    "finit_module",
    "delete_module",
    "kexec_load",
    "kexec_file_load",
    "add_key",
    "request_key",
    "keyctl",
    "personality",
    "userfaultfd",
    "perf_event_open",
    "acct",
    "swapon",
    "swapoff",
    "reboot",
    "syslog",
    "quotactl",
    "quotactl_fd",
    "iopl",
    "ioperm",
    "open_by_handle_at",
    "name_to_handle_at",
    "lookup_dcookie",
    "vhangup",
    "uselib",
    "settimeofday",
    "clock_settime",
    "clock_adjtime",
    "adjtimex",
    "sethostname",
    "setdomainname",
    "fanotify_init",
    // Landlock leaves a file's metadata alone: its mode (a key file made
    // writable by others), owner, times and extended attributes.
    "chmod",
    "fchmod",
    "fchmodat",
    "fchmodat2",
    "chown",
    "fchown",
    "lchown",
    "fchownat",
    "setxattr",
    "lsetxattr",
    "fsetxattr",
    "setxattrat",
    "removexattr",
    "lremovexattr",
    "fremovexattr",
    "removexattrat",
    "utime",
    "utimes",
    "futimesat",
    "utimensat",
    // Landlock refuses truncate(2) only from ABI 3 (Linux 6.2).
    "truncate",
    // Its own ring of file and socket calls, past this filter.
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
};

// Argument `arg`, masked with `mask`, equals `value`.
scmp_arg_cmp masked_equal(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    scmp_arg_cmp compare = {};
    compare.arg = arg;
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = mask;
    compare.datum_b = value;
    return compare;
}

bool filter_calls()
{
    const std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        return false;
    }
    for (const char *name : REFUSED_CALLS) {
        const int call = seccomp_syscall_resolve_name(name);
        if (call != __NR_SCMP_ERROR &&
            seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 0) != 0) {
            return false;
        }
    }
    // New namespaces through clone(2); clone3 hides its flags in memory, so
    // it reports itself missing and glibc falls back to clone.
    for (const int flag : {CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                           CLONE_NEWNET, CLONE_NEWCGROUP}) {
        scmp_arg_cmp has_flag = {};
        has_flag.arg = 0;
        has_flag.op = SCMP_CMP_MASKED_EQ;
        has_flag.datum_a = static_cast<scmp_datum_t>(flag);
        has_flag.datum_b = static_cast<scmp_datum_t>(flag);
        if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                   &has_flag) != 0) {
            return false;
        }
    }
    if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
        return false;
    }
    // No unix socket: the session bus behind one would start any command
    // for it, unconfined (systemd's user instance). GLib's dconf reads its
    // database without the bus, and the client starts a new helper when
    // that file changes; name lookups go on without nscd or avahi.
    const scmp_arg_cmp is_unix = masked_equal(0, 0xffffffffU, AF_UNIX);
    if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1,
                               &is_unix) != 0) {
        return false;
    }
    // A pair of its own stays (libcurl wakes its resolver through one), but
    // not of datagram ends, which can be pointed at any datagram socket
    // outside (journald's); a raw pair is a datagram one.
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        // The type, without SOCK_CLOEXEC and SOCK_NONBLOCK.
        const scmp_arg_cmp is_type = masked_equal(1, 0xfU, static_cast<scmp_datum_t>(type));
        if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socketpair), 1,
                                   &is_type) != 0) {
            return false;
        }
    }
    // Typing into a terminal it holds (its stderr, say) and the console's
    // own requests: a command for the user's shell. FIOSETOWN and SIOCSPGRP
    // name, through memory, which process a socket's SIGIO goes to.
    // The request is an int: only the argument's low 32 bits count.
    for (const unsigned long request :
         std::initializer_list<unsigned long>{TIOCSTI, TIOCLINUX, FIOSETOWN, SIOCSPGRP}) {
        const scmp_arg_cmp is_request = masked_equal(1, 0xffffffffU, request);
        if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                   &is_request) != 0) {
            return false;
        }
    }
    return seccomp_load(filter.get()) == 0;
}

constexpr scmp_datum_t LOW_32_BITS = 0xffffffffU;

// Argument `arg` as the kernel reads an int: its low 32 bits are `value`.
scmp_arg_cmp int_equal(unsigned arg, std::int64_t value)
{
    scmp_arg_cmp compare = {};
    compare.arg = arg;
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = LOW_32_BITS;
    compare.datum_b = static_cast<scmp_datum_t>(value) & LOW_32_BITS;
    return compare;
}

// The calls that name a process by its id, and which ids each may name.
struct Reach
{
    const char *name;
    std::vector<std::int64_t> targets; // none: refused whatever it names
    unsigned arg = 0;                  // the argument that names the process
    int which = -1;                    // argument 0 must be this, if not -1
};

// fcntl(2)'s F_SETOWN and F_SETOWN_EX name the process that a file's SIGIO
// (or any signal F_SETSIG picks) goes to; every other command is allowed.
bool limit_fcntl(scmp_filter_ctx filter, const std::vector<std::int64_t> &targets)
{
    for (const std::int64_t target : targets) {
        const std::array<scmp_arg_cmp, 2> owner = {int_equal(1, F_SETOWN), int_equal(2, target)};
        if (seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), owner.size(),
                                   owner.data()) != 0) {
            return false;
        }
    }
    // Every command below 2048 (the highest is 1024 and a few) but those
    // two, as aligned blocks; upper bits set are refused, as the kernel
    // would drop them and could read F_SETOWN.
    constexpr std::array<std::pair<scmp_datum_t, scmp_datum_t>, 3> ranges = {
        {{0, F_SETOWN}, {F_SETOWN + 1, F_SETOWN_EX}, {F_SETOWN_EX + 1, 2048}}};
    for (auto [low, end] : ranges) {
        while (low < end) {
            scmp_datum_t size = 1;
            while ((low & ((size << 1) - 1)) == 0 && low + (size << 1) <= end) {
                size <<= 1;
            }
            scmp_arg_cmp block = {};
            block.arg = 1;
            block.op = SCMP_CMP_MASKED_EQ;
            block.datum_a = ~(size - 1);
            block.datum_b = low;
            if (seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, &block) != 0) {
                return false;
            }
            low += size;
        }
    }
    return true;
}

// Signals and resource limits reach the helper itself and, when it leads
// one (it runs in a session of its own), its own process group: never the
// client nor the user's other processes. Landlock scopes signals only from
// ABI 6 (Linux 6.12); this holds on every kernel. A second filter, since
// seccomp compares an argument with one value per rule: this one refuses
// by default and allows every other call.
bool limit_reach()
{
    const std::int64_t self = getpid();
    std::vector<std::int64_t> processes = {self}; // kill(2): a process, 0 or -group
    // As process 1 of a namespace, -self would be -1: every process there.
    if (getpgrp() == self && self > 1) {
        processes.push_back(0);
        processes.push_back(-self);
    }
    const std::array<Reach, 15> reaches = {{
        {"kill", processes},
        // raise(3) and pthread_kill(3) name this process and one of its threads.
        {"tgkill", {self}},
        {"tkill", {self}},
        {"rt_sigqueueinfo", {self}},
        {"rt_tgsigqueueinfo", {self}},
        {"prlimit64", {0, self}},
        {"pidfd_open", {self}},
        // A pidfd says nothing of its process in the call.
        {"pidfd_send_signal", {}},
        // Priority, scheduling and CPUs: the user's other processes could
        // be slowed to a crawl (Landlock leaves these alone on every ABI).
        {"setpriority", {0, self}, 1, PRIO_PROCESS},
        {"ioprio_set", {0, self}, 1, 1 /* IOPRIO_WHO_PROCESS */},
        {"sched_setaffinity", {0, self}},
        {"sched_setscheduler", {0, self}},
        {"sched_setparam", {0, self}},
        {"sched_setattr", {0, self}},
        {"migrate_pages", {0, self}},
    }};
    const std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter) {
        return false;
    }
    std::vector<int> limited = {SCMP_SYS(fcntl)};
    for (const Reach &reach : reaches) {
        const int call = seccomp_syscall_resolve_name(reach.name);
        if (call == __NR_SCMP_ERROR) {
            continue;
        }
        limited.push_back(call);
        for (const std::int64_t target : reach.targets) {
            const std::array<scmp_arg_cmp, 2> names = {int_equal(reach.arg, target),
                                                       int_equal(0, reach.which)};
            if (seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call, reach.which < 0 ? 1 : 2,
                                       names.data()) != 0) {
                return false;
            }
        }
    }
    if (!limit_fcntl(filter.get(), processes)) {
        return false;
    }
    // Every other call number, known to libseccomp or newer: a call this
    // filter does not name passes it as it was. Linux 6.18 has about 470
    // (new calls take the same number on every architecture since 424);
    // 600 leaves room for years of them. Each number is a rule, and the
    // filter takes libseccomp longer to make the more there are (about
    // 20 ms for 1024, 5 ms for 600 on a busy 2-core machine).
    constexpr int CALL_NUMBERS = 600;
    for (int call = 0; call < CALL_NUMBERS; ++call) {
        if (std::find(limited.begin(), limited.end(), call) == limited.end() &&
            seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0) != 0) {
            return false;
        }
    }
    return seccomp_load(filter.get()) == 0;
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

void add_list(std::vector<std::string> &paths, const std::string &list)
{
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        if (end > at && list[at] == '/') {
            paths.push_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
}

#ifdef VELTRANE_LIBPROXY_RUNS_PROGRAMS
// The ELF interpreter of this program, which the kernel opens for every
// program that libproxy runs: the one file those need to run besides their own.
std::string interpreter()
{
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string path;
    Elf64_Ehdr header = {};
    if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
        for (unsigned at = 0; at < header.e_phnum && path.empty(); ++at) {
            Elf64_Phdr segment = {};
            const auto offset = static_cast<off_t>(header.e_phoff + (at * sizeof segment));
            if (pread(fd, &segment, sizeof segment, offset) !=
                static_cast<ssize_t>(sizeof segment)) {
                break;
            }
            if (segment.p_type == PT_INTERP && segment.p_filesz > 1 && segment.p_filesz < 4096) {
                path.resize(segment.p_filesz);
                const ssize_t got =
                    pread(fd, path.data(), path.size(), static_cast<off_t>(segment.p_offset));
                path.resize(got > 0 ? std::strlen(path.c_str()) : 0);
            }
        }
    }
    close(fd);
    return path;
}

// `name` as the shell's PATH search finds it, or "".
std::string on_path(const std::string &name)
{
    std::vector<std::string> folders;
    add_list(folders, variable("PATH"));
    for (const std::string &folder : folders) {
        std::string candidate = folder;
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}
#endif

// What the desktops' settings readers open in the user's configuration
// folder: KDE's proxy settings, with the global settings and kreadconfig5's
// own file that KConfig reads beside them (libproxy 0.4), and dconf's
// databases, GNOME's settings. A file's rule holds the file as it is when
// the helper starts: the client starts a new helper when kioslaverc or
// dconf's database appears or is replaced.
constexpr std::array<const char *, 4> USER_SETTINGS = {"kioslaverc", "kdeglobals", "kreadconfig5rc",
                                                       "dconf"};

} // namespace

Allowances allowances_for_desktop()
{
    Allowances allowances;
    const std::string home = variable("HOME");
    const std::string config_home = variable("XDG_CONFIG_HOME");
    const std::string data_home = variable("XDG_DATA_HOME");
    // Of the user's configuration folder, only what the settings readers
    // open (USER_SETTINGS); other programs keep passwords and tokens there.
    std::string config;
    if (!config_home.empty() && config_home[0] == '/') {
        config = config_home;
    } else if (!home.empty()) {
        config = home + "/.config";
    }
    if (!config.empty()) {
        for (const char *name : USER_SETTINGS) {
            allowances.readable.push_back(config + '/' + name);
        }
    }
    // GSettings' schemas of the user's own.
    if (!data_home.empty() && data_home[0] == '/') {
        allowances.readable.push_back(data_home + "/glib-2.0");
    } else if (!home.empty()) {
        allowances.readable.push_back(home + "/.local/share/glib-2.0");
    }
    add_list(allowances.readable, variable("XDG_CONFIG_DIRS"));
    add_list(allowances.readable, variable("XDG_DATA_DIRS"));
    add_list(allowances.readable, variable("GSETTINGS_SCHEMA_DIR"));
    // GNOME's settings come through dconf, which wants its change flag in
    // GLib's runtime folder (or its cache folder where there is none), and
    // reads a profile there if one is: of that folder, only dconf's part.
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/') {
        allowances.readable.push_back(runtime + "/dconf");
    }
    const std::string session = variable("DESKTOP_SESSION");
    const bool gnome = !variable("GNOME_DESKTOP_SESSION_ID").empty() || session == "gnome" ||
                       session == "gnome-wayland" ||
                       variable("XDG_CURRENT_DESKTOP").find("GNOME") != std::string::npos;
    if (gnome && !runtime.empty() && runtime[0] == '/') {
        allowances.flag_files.push_back(runtime + "/dconf/user");
    } else if (gnome && !home.empty()) {
        allowances.flag_files.push_back(home + "/.cache/dconf/user");
    }

#ifdef VELTRANE_LIBPROXY_RUNS_PROGRAMS
    // libproxy 0.4 reads KDE's settings with kreadconfig5 and GNOME's with
    // its own pxgsettings, both through the shell (popen); each only in that
    // desktop's session, as libproxy recognises it.
    std::vector<std::string> programs;
    if (!variable("KDE_FULL_SESSION").empty()) {
        for (const char *name : {"kreadconfig5", "kreadconfig"}) {
            if (std::string found = on_path(name); !found.empty()) {
                programs.push_back(std::move(found));
            }
        }
    }
    if (!variable("GNOME_DESKTOP_SESSION_ID").empty() || session == "gnome" ||
        session == "gnome-wayland") {
        programs.emplace_back(VELTRANE_LIBPROXY_PROGRAMS);
    }
    if (!programs.empty()) {
        programs.emplace_back("/bin/sh");
        programs.push_back(interpreter());
    }
    allowances.executable = std::move(programs);
#endif
    return allowances;
}

Layers confine(const Allowances &allowances)
{
    Layers layers;
    layers.no_new_privileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    const rlimit no_core{0, 0};
    layers.no_core_dumps = setrlimit(RLIMIT_CORE, &no_core) == 0;
    if (layers.no_new_privileges) {
        layers.landlock_abi = restrict_files(allowances);
        layers.seccomp = filter_calls() && limit_reach();
    }
    return layers;
}

} // namespace helper_confinement
