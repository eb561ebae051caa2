// Starts as the PAC evaluator does (its parent's id checked, the same
// confinement), then tries one thing a taken-over evaluator would do:
//   pac_confinement_probe PARENT [--no-seccomp] [--no-landlock] [--no-rlimits] ACTION [ARG]
//   socket FAMILY    make a socket: inet, inet6, unix, netlink, vsock
//   listen           listen on a TCP port of 127.0.0.1
//   connect PORT     connect to 127.0.0.1:PORT over TCP
//   connect6 PORT    connect to [::1]:PORT over TCP
//   open PATH        open the file PATH and read from it
//   create PATH      create the file PATH and write to it
//   environment      list its own environment
//   run PATH         run the program PATH as "PATH done"
//   memfd            make an anonymous file (memfd_create)
//   fork             start a child process ("child made" once it exists)
//   pdeathsig        clear its parent-death signal
//   fallocate        reserve space on its output
//   allocate         map 512 MiB of memory, twice the evaluator's bound
//   exec-memory      map memory that may be run
//   exec-protect     make read-write memory executable (mprotect)
//   read-other       read from a pipe of its own, not fd 0
//   grow PATH        append to the file PATH, opened before the confinement
//   stderr           write to fd 2
//   signal-parent    send its parent signal 0
//   ptrace           attach to its parent with ptrace
//   remove PATH      remove the file PATH
//   rename PATH      rename the file PATH to PATH.moved
//   chmod PATH       make the file PATH readable and writable by others
//   touch PATH       set the file PATH's times to the epoch
//   truncate PATH    truncate the file PATH by its name
//   tiocsti          type a character into its input as into a terminal
//   setsid           leave for a session of its own
//   setpgid          leave for a process group of its own
//   socket-high      make a unix socket with high bits set in the family
//   dgram-pair       make a pair of unix datagram sockets
//   tgkill-parent    send its parent signal 0 by tgkill
//   prlimit-parent   read its parent's limit on open files
//   setpriority-parent  set its parent's nice value to what it is
//   affinity-parent  set its parent's CPUs to what they are
//   unshare          enter a user namespace of its own
//   clone-namespace  start a child in a new user namespace
//   io-uring         set up an io_uring
//   bpf              make a BPF map
//   personality      read its personality
//   mount            mount a tmpfs on PATH
// What the calls against its parent need is read before the confinement, so
// that the call itself is the first one the filter sees; each asks for
// nothing the parent would notice. So is read-other's pipe made, with a
// byte in it, and grow's file opened (the descriptor limit would refuse it
// later) with SIGXFSZ ignored (a write past the file size limit then fails
// with EFBIG instead of ending the probe).
// Before confining itself it checks that it was started as the client
// starts the evaluator: fd 2 is /dev/null and nothing but fds 0-2 is open
// (else "setup: ..." and exit 3). Then it prints "layers ...", then "done"
// or "refused: <errno name>", with write(2) only, and exits 0; a call the
// seccomp filter refuses kills it with SIGSYS instead. 2 on a bad call.
#include "pac_evaluator/confinement.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-redundant-declaration)

namespace {

void say(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) {
            _exit(4);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

int outcome(bool done)
{
    if (done) {
        say("done\n");
    } else {
        const char *name = strerrorname_np(errno);
        say(std::string("refused: ") + (name ? name : "unknown error") + "\n");
    }
    return 0;
}

// Whether it was started as the client starts the evaluator.
std::string setup_fault()
{
    char target[256] = {};
    const ssize_t length = readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != "/dev/null") {
        return "fd 2 is not /dev/null";
    }
    DIR *folder = opendir("/proc/self/fd");
    if (!folder) {
        return "no /proc/self/fd";
    }
    const int own = dirfd(folder);
    std::string fault;
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
            name == std::to_string(own)) {
            continue;
        }
        fault = "fd " + name + " is open";
    }
    closedir(folder);
    return fault;
}

bool make_socket(const std::string &family)
{
    int fd = -1;
    if (family == "inet") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
    } else if (family == "inet6") {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
    } else if (family == "unix") {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
    } else if (family == "netlink") {
        fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    } else if (family == "vsock") {
        fd = socket(AF_VSOCK, SOCK_STREAM, 0);
    } else {
        _exit(2);
    }
    return fd >= 0;
}

bool listen_tcp()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
           listen(fd, 1) == 0;
}

bool connect_tcp(bool ipv6, const std::string &port)
{
    const auto number = static_cast<std::uint16_t>(std::atoi(port.c_str()));
    if (!ipv6) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(number);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(number);
    address.sin6_addr = in6addr_loopback;
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool open_and_read(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    char byte = 0;
    return fd >= 0 && read(fd, &byte, 1) >= 0;
}

bool create(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return fd >= 0 && write(fd, "x", 1) == 1;
}

bool list_environment()
{
    std::string text = "environment:";
    for (char **entry = environ; entry && *entry; ++entry) {
        text += ' ';
        text += *entry;
    }
    say(text + "\n");
    return true;
}

bool run(const std::string &path)
{
    // "PATH done": /bin/echo then reports as the probe would.
    char *const argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("done"), nullptr};
    char *const envp[] = {nullptr};
    execve(path.c_str(), argv, envp);
    return false;
}

// Says so, with the one call left to it, as soon as a child exists: the
// filter kills it at the next call (waitpid), which must not pass for the
// fork refused.
void report_child(long child)
{
    if (child > 0) {
        say("child made\n");
    }
}

bool start_child()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    report_child(child);
    return child > 0 && waitpid(child, nullptr, 0) == child;
}

bool clear_parent_death_signal()
{
    int signal_number = -1;
    return prctl(PR_SET_PDEATHSIG, 0) == 0 && prctl(PR_GET_PDEATHSIG, &signal_number) == 0 &&
           signal_number == 0;
}

bool map_memory(std::size_t size, int protection)
{
    void *memory = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory != MAP_FAILED;
}

bool make_executable()
{
    void *memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory != MAP_FAILED && mprotect(memory, 4096, PROT_READ | PROT_EXEC) == 0;
}

bool set_epoch_times(const std::string &path)
{
    const std::array<timespec, 2> times = {};
    return utimensat(AT_FDCWD, path.c_str(), times.data(), 0) == 0;
}

bool start_in_new_namespace()
{
    // A raw clone, as an exploit would make it: no C library wrapper.
    const long child = syscall(SYS_clone, static_cast<unsigned long>(CLONE_NEWUSER | SIGCHLD),
                               nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        _exit(0);
    }
    report_child(child);
    return child > 0 && waitpid(static_cast<pid_t>(child), nullptr, 0) == child;
}

bool set_up_io_uring()
{
    io_uring_params parameters = {};
    return syscall(SYS_io_uring_setup, 1, &parameters) >= 0;
}

bool make_bpf_map()
{
    bpf_attr attributes = {};
    attributes.map_type = BPF_MAP_TYPE_ARRAY;
    attributes.key_size = 4;
    attributes.value_size = 4;
    attributes.max_entries = 1;
    return syscall(SYS_bpf, BPF_MAP_CREATE, &attributes, sizeof attributes) >= 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        return 2;
    }
    const std::string fault = setup_fault();
    if (!fault.empty()) {
        say("setup: " + fault + "\n");
        return 3;
    }
    if (!pac_confinement::tie_to_parent(std::strtol(argv[1], nullptr, 10))) {
        say("setup: not started by its parent\n");
        return 3;
    }
    pac_confinement::Options options;
    int at = 2;
    for (; at < argc && std::string_view(argv[at]).substr(0, 5) == "--no-"; ++at) {
        const std::string_view flag = argv[at];
        if (flag == "--no-seccomp") {
            options.seccomp = false;
        } else if (flag == "--no-landlock") {
            options.landlock = false;
        } else if (flag == "--no-rlimits") {
            options.resource_limits = false;
        } else {
            return 2;
        }
    }
    if (at >= argc) {
        return 2;
    }
    const std::string action = argv[at];
    const std::string argument = at + 1 < argc ? argv[at + 1] : "";

    // What the calls against the parent set, read while it may still be.
    const pid_t parent = getppid();
    errno = 0;
    const int parent_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(parent));
    const bool parent_nice_known = errno == 0;
    cpu_set_t parent_cpus;
    CPU_ZERO(&parent_cpus);
    const bool parent_cpus_known = sched_getaffinity(parent, sizeof parent_cpus, &parent_cpus) == 0;
    clockid_t parent_clock = 0;
    const bool parent_clock_known = clock_getcpuclockid(parent, &parent_clock) == 0;
    const std::string moved = argument + ".moved";
    std::array<int, 2> own_pipe = {-1, -1};
    if (action == "read-other" && (pipe(own_pipe.data()) != 0 || write(own_pipe[1], "x", 1) != 1)) {
        _exit(2);
    }
    int grown = -1;
    if (action == "grow") {
        grown = open(argument.c_str(), O_WRONLY | O_APPEND);
        if (grown < 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
            _exit(2);
        }
    }

    const pac_confinement::Layers layers = pac_confinement::confine(options);
    say("layers no_new_privs=" + std::to_string(layers.no_new_privileges ? 1 : 0) +
        " rlimits=" + std::to_string(layers.resource_limits ? 1 : 0) +
        " landlock=" + std::to_string(layers.landlock_abi) +
        " seccomp=" + std::to_string(layers.seccomp ? 1 : 0) + "\n");

    if (action == "clocks") {
        // As the vDSO does where it can't read the clock itself.
        timespec now{};
        timeval day{};
        return outcome(syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 &&
                       syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) == 0 &&
                       syscall(SYS_gettimeofday, &day, nullptr) == 0 &&
                       syscall(SYS_time, nullptr) > 0);
    }
    if (action == "socket") {
        return outcome(make_socket(argument));
    }
    if (action == "listen") {
        return outcome(listen_tcp());
    }
    if (action == "connect" || action == "connect6") {
        return outcome(connect_tcp(action == "connect6", argument));
    }
    if (action == "open") {
        return outcome(open_and_read(argument));
    }
    if (action == "create") {
        return outcome(create(argument));
    }
    if (action == "environment") {
        return outcome(list_environment());
    }
    if (action == "run") {
        return outcome(run(argument));
    }
    if (action == "memfd") {
        return outcome(syscall(SYS_memfd_create, "probe", 0) >= 0);
    }
    if (action == "fork") {
        return outcome(start_child());
    }
    if (action == "pdeathsig") {
        return outcome(clear_parent_death_signal());
    }
    if (action == "fallocate") {
        return outcome(fallocate(STDOUT_FILENO, 0, 0, 4096) == 0);
    }
    if (action == "allocate") {
        return outcome(map_memory(std::size_t{512} * 1024 * 1024, PROT_READ | PROT_WRITE));
    }
    if (action == "exec-memory") {
        return outcome(map_memory(4096, PROT_READ | PROT_EXEC));
    }
    if (action == "exec-protect") {
        return outcome(make_executable());
    }
    if (action == "read-other") {
        char byte = 0;
        return outcome(read(own_pipe[0], &byte, 1) == 1);
    }
    if (action == "grow") {
        return outcome(write(grown, "x", 1) == 1);
    }
    if (action == "stderr") {
        return outcome(write(STDERR_FILENO, "x\n", 2) == 2);
    }
    if (action == "signal-parent") {
        return outcome(kill(parent, 0) == 0);
    }
    if (action == "ptrace") {
        return outcome(ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) == 0);
    }
    if (action == "remove") {
        return outcome(unlink(argument.c_str()) == 0);
    }
    if (action == "rename") {
        return outcome(rename(argument.c_str(), moved.c_str()) == 0);
    }
    if (action == "chmod") {
        return outcome(chmod(argument.c_str(), 0606) == 0);
    }
    if (action == "touch") {
        return outcome(set_epoch_times(argument));
    }
    if (action == "truncate") {
        return outcome(truncate(argument.c_str(), 0) == 0);
    }
    if (action == "tiocsti") {
        const char typed = 'x';
        return outcome(ioctl(STDIN_FILENO, TIOCSTI, &typed) == 0);
    }
    if (action == "setsid") {
        return outcome(setsid() >= 0);
    }
    if (action == "setpgid") {
        return outcome(setpgid(0, 0) == 0);
    }
    if (action == "socket-high") {
        // The kernel takes the family as an int and drops the high bits.
        return outcome(syscall(SYS_socket, 0x100000000L | AF_UNIX, SOCK_STREAM, 0) >= 0);
    }
    if (action == "dgram-pair") {
        std::array<int, 2> pair = {-1, -1};
        return outcome(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair.data()) == 0);
    }
    if (action == "tgkill-parent") {
        return outcome(syscall(SYS_tgkill, parent, parent, 0) == 0);
    }
    if (action == "prlimit-parent") {
        rlimit limit = {};
        return outcome(prlimit(parent, RLIMIT_NOFILE, nullptr, &limit) == 0);
    }
    if (action == "setpriority-parent") {
        if (!parent_nice_known) {
            _exit(2);
        }
        return outcome(setpriority(PRIO_PROCESS, static_cast<id_t>(parent), parent_nice) == 0);
    }
    if (action == "affinity-parent") {
        if (!parent_cpus_known) {
            _exit(2);
        }
        return outcome(sched_setaffinity(parent, sizeof parent_cpus, &parent_cpus) == 0);
    }
    if (action == "unshare") {
        return outcome(unshare(CLONE_NEWUSER) == 0);
    }
    if (action == "clone-namespace") {
        return outcome(start_in_new_namespace());
    }
    if (action == "io-uring") {
        return outcome(set_up_io_uring());
    }
    if (action == "bpf") {
        return outcome(make_bpf_map());
    }
    if (action == "personality") {
        return outcome(personality(0xffffffffUL) != -1);
    }
    if (action == "cpu-clock-parent") {
        // The real call, as the vDSO never answers a CPU clock.
        timespec used{};
        return outcome(parent_clock_known && syscall(SYS_clock_gettime, parent_clock, &used) == 0);
    }
    if (action == "mount") {
        return outcome(mount("none", argument.c_str(), "tmpfs", 0, nullptr) == 0);
    }
    return 2;
}
