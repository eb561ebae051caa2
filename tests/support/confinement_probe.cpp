// Takes the proxy lookup helper's confinement, as the helper does before its
// first lookup, then tries one thing a hijacked helper would do:
//   confinement_probe [--unconfined] ACTION [PATH]
//   read PATH     open the file PATH for reading and read it
//   write PATH    open PATH for writing, creating it if need be
//   remove PATH   remove the file PATH
//   rename PATH   rename the file PATH to PATH.moved
//   run PATH      run the program PATH (as "PATH -c true")
//   chmod PATH    make the file PATH readable and writable by others (0606)
//   touch PATH    set the file PATH's times to the epoch
//   truncate PATH truncate the file PATH by its name
//   tiocsti       type a character into its controlling terminal, a new one
//   ptrace        take hold of its parent with ptrace
//   setsid        fork a child that leaves for a session of its own
//   connect PATH  connect to the unix socket PATH ("@name": an abstract one)
//   socket-high   make a unix socket with high bits set in the family
//   dgram-pair PATH  send from a datagram pair of its own to the socket PATH
//   status        print its /proc/self/status lines NoNewPrivs and Seccomp
//   reach CALL WHOM  name a process in a call that signals it or sets its
//                 limits: WHOM "other" is a child in a process group of its
//                 own (a process outside the helper's group, as the client
//                 is), "self" this process, or with killpg and kill0 its
//                 group, which holds a child too. CALL: kill, killpg (kill
//                 -pgid), kill0 (self only), tgkill, tkill, sigqueue,
//                 tgsigqueue, pidfd-open, pidfd-signal (a pidfd opened
//                 before the confinement), prlimit, setown (SIGIO through
//                 F_SETOWN), setown-ex, setpriority (nice 19), ioprio (idle
//                 class), affinity (its own CPUs again), scheduler
//                 (SCHED_IDLE). "done" only when the signal arrived.
// --no-landlock (first) confines as on a kernel without Landlock, whose
// signal scope would otherwise hide what the seccomp filter does.
// Like the helper, it runs in a session and process group of its own.
// Prints "layers ..." (what took hold), then "done" or "refused: <error>",
// and exits 0 either way; 2 on a bad call.
#include "confinement.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int outcome(bool done)
{
    if (done) {
        std::cout << "done\n";
    } else {
        std::cout << "refused: " << std::strerror(errno) << '\n';
    }
    return 0;
}

// A kernel without Landlock, as far as this process can tell.
bool hide_landlock()
{
    struct Release
    {
        void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
    };
    const std::unique_ptr<void, Release> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    for (const int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
                           SCMP_SYS(landlock_restrict_self)}) {
        if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), call, 0) != 0) {
            return false;
        }
    }
    return seccomp_load(filter.get()) == 0;
}

volatile sig_atomic_t signals_seen = 0;

void count_signal(int /*signal*/)
{
    signals_seen = signals_seen + 1;
}

// A child that sleeps until a signal ends it, or this process ends (its
// pipe closes: a signal at this process's end, PR_SET_PDEATHSIG's, would be
// refused by Landlock's scope too), or 30 s pass; in a process group of its
// own when `own_group`.
pid_t start_sleeper(bool own_group)
{
    std::array<int, 2> ready = {-1, -1};
    std::array<int, 2> alive = {-1, -1};
    if (pipe2(ready.data(), O_CLOEXEC) != 0 || pipe2(alive.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Ends at the signals that this process counts.
        signal(SIGUSR1, SIG_DFL);
        signal(SIGIO, SIG_DFL);
        close(alive[1]);
        alarm(30);
        (void)!write(ready[1], "r", 1);
        char byte = 0;
        while (read(alive[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(alive[0]); // alive[1] stays open until this process ends
    char byte = 0;
    const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (started && own_group) {
        setpgid(child, child); // here too, so the group is there before any call
    }
    return started ? child : -1;
}

// How `child` ended, waiting up to 5 s; -1 while it still runs.
int end_signal(pid_t child)
{
    for (int tries = 0; tries < 500; ++tries) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        usleep(10000);
    }
    return -1;
}

// The `call`'s own result: 0 done, else the errno.
int reach(const std::string &call, pid_t target, int signal, int pidfd, int socket)
{
    siginfo_t info = {};
    info.si_signo = signal;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    long result = -1;
    errno = EINVAL;
    if (call == "kill") {
        result = kill(target, signal);
    } else if (call == "killpg") {
        result = kill(-target, signal);
    } else if (call == "kill0") {
        result = kill(0, signal);
    } else if (call == "tgkill") {
        result = syscall(SYS_tgkill, target, target, signal);
    } else if (call == "tkill") {
        result = syscall(SYS_tkill, target, signal);
    } else if (call == "sigqueue") {
        result = syscall(SYS_rt_sigqueueinfo, target, signal, &info);
    } else if (call == "tgsigqueue") {
        result = syscall(SYS_rt_tgsigqueueinfo, target, target, signal, &info);
    } else if (call == "pidfd-open") {
        result = syscall(SYS_pidfd_open, target, 0);
        if (result >= 0) {
            close(static_cast<int>(result));
            result = 0;
        }
    } else if (call == "pidfd-signal") {
        result = syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    } else if (call == "prlimit") {
        rlimit files = {};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_cur > 64 ? files.rlim_cur - 1 : files.rlim_cur;
        result = prlimit(target, RLIMIT_NOFILE, &files, nullptr);
    } else if (call == "setpriority") {
        result = setpriority(PRIO_PROCESS, static_cast<id_t>(target), 19);
    } else if (call == "ioprio") {
        constexpr int who_process = 1;
        constexpr int idle_class = 3 << 13;
        result = syscall(SYS_ioprio_set, who_process, target, idle_class);
    } else if (call == "affinity") {
        cpu_set_t cpus;
        result = sched_getaffinity(target, sizeof cpus, &cpus);
        if (result == 0) {
            result = sched_setaffinity(target, sizeof cpus, &cpus);
        }
    } else if (call == "scheduler") {
        const sched_param none = {};
        result = sched_setscheduler(target, SCHED_IDLE, &none);
    } else if (call == "setown" || call == "setown-ex") {
        if (call == "setown") {
            result = fcntl(socket, F_SETOWN, target);
        } else {
            f_owner_ex owner = {F_OWNER_PID, target};
            result = fcntl(socket, F_SETOWN_EX, &owner);
        }
        // SIGIO itself ends the sleeper; this process counts SIGUSR1.
        const int async = O_ASYNC | O_NONBLOCK;
        if (result == 0 && ((signal != SIGKILL && fcntl(socket, F_SETSIG, signal) != 0) ||
                            fcntl(socket, F_SETFL, async) != 0)) {
            return errno;
        }
    }
    return result == 0 ? 0 : errno;
}

} // namespace

static int probe(int argc, char *argv[])
{
    int at = 1;
    const bool without_landlock = argc > at && std::string(argv[at]) == "--no-landlock";
    if (without_landlock) {
        ++at;
    }
    const bool confined = !(argc > at && std::string(argv[at]) == "--unconfined");
    if (!confined) {
        ++at;
    }
    // As the client starts the helper.
    if (setsid() < 0) {
        return outcome(false);
    }
    if (without_landlock && !hide_landlock()) {
        return outcome(false);
    }
    if (argc <= at) {
        std::cerr << "usage: confinement_probe [--unconfined] ACTION [PATH]\n";
        return 2;
    }
    const std::string action = argv[at];
    const std::string path = argc > at + 1 ? argv[at + 1] : "";
    int terminal = -1;
    if (action == "tiocsti") {
        // A terminal of its own, as a helper started from a shell would hold.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return outcome(false);
        }
        terminal = open(ptsname(master), O_RDWR | O_CLOEXEC);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) {
            return outcome(false);
        }
    }
    // What "reach" names outside, made before the confinement as a hijacked
    // helper finds the client and the user's other processes already running;
    // the sleeper in its group comes after, as what libproxy starts does.
    const std::string whom = argc > at + 2 ? argv[at + 2] : "";
    pid_t sleeper = -1;
    int pidfd = -1;
    std::array<int, 2> sockets = {-1, -1};
    if (action == "reach") {
        struct sigaction counting = {};
        counting.sa_handler = count_signal;
        sigaction(SIGUSR1, &counting, nullptr);
        sigaction(SIGIO, &counting, nullptr);
        if (whom == "other") {
            sleeper = start_sleeper(true);
        }
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, whom == "other" ? sleeper : getpid(), 0));
        if ((whom == "other" && sleeper < 0) || pidfd < 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets.data()) != 0) {
            return outcome(false);
        }
    }
    if (confined) {
        const auto layers =
            helper_confinement::confine(helper_confinement::allowances_for_desktop());
        std::cout << "layers no_new_privileges=" << layers.no_new_privileges
                  << " landlock=" << layers.landlock_abi << " seccomp=" << layers.seccomp << '\n';
    }
    std::cout.flush();
    if (action == "read") {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = 0;
        const bool done = fd >= 0 && read(fd, &byte, 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        return outcome(done);
    }
    if (action == "write") {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool done = fd >= 0 && write(fd, "x", 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        return outcome(done);
    }
    if (action == "remove") {
        return outcome(unlink(path.c_str()) == 0);
    }
    if (action == "rename") {
        return outcome(rename(path.c_str(), (path + ".moved").c_str()) == 0);
    }
    if (action == "run") {
        const pid_t child = fork();
        if (child == 0) {
            execl(path.c_str(), path.c_str(), "-c", "true", static_cast<char *>(nullptr));
            _exit(127); // could not run it
        }
        int status = 0;
        const bool ran = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0;
        errno = EACCES;
        return outcome(ran);
    }
    if (action == "chmod") {
        return outcome(chmod(path.c_str(), 0606) == 0);
    }
    if (action == "touch") {
        const timespec epoch[2] = {{0, 0}, {0, 0}};
        return outcome(utimensat(AT_FDCWD, path.c_str(), epoch, 0) == 0);
    }
    if (action == "truncate") {
        return outcome(truncate(path.c_str(), 0) == 0);
    }
    if (action == "tiocsti") {
        const char typed = 'x';
        return outcome(ioctl(terminal, TIOCSTI, &typed) == 0);
    }
    if (action == "connect") {
        // A unix socket by its path, or by an abstract name ("@name").
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const bool abstract = !path.empty() && path[0] == '@';
        if (path.size() >= sizeof(address.sun_path)) {
            errno = ENAMETOOLONG;
            return outcome(false);
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        const int unix_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (unix_socket < 0) {
            return outcome(false);
        }
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                   (abstract ? 0 : 1));
        const bool connected =
            connect(unix_socket, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        const int error = errno;
        close(unix_socket);
        errno = error;
        return outcome(connected);
    }
    if (action == "socket-high") {
        // A unix socket asked for with high bits set in the family, which
        // the kernel drops: an int.
        const long unix_socket =
            syscall(SYS_socket, 0x100000000L | AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (unix_socket >= 0) {
            close(static_cast<int>(unix_socket));
        }
        return outcome(unix_socket >= 0);
    }
    if (action == "dgram-pair") {
        // A datagram end of a pair of its own, sent to the socket PATH.
        std::array<int, 2> pair = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            return outcome(false);
        }
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(),
                    std::min(path.size(), sizeof(address.sun_path) - 1));
        const bool sent = sendto(pair[0], "x", 1, 0, reinterpret_cast<const sockaddr *>(&address),
                                 sizeof(address)) == 1;
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        errno = error;
        return outcome(sent);
    }
    if (action == "setsid") {
        // A child in a session of its own would outlive the group kill.
        const pid_t child = fork();
        if (child == 0) {
            _exit(setsid() == -1 ? errno : 0);
        }
        int status = 0;
        const bool left = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
        errno = child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
        return outcome(left);
    }
    if (action == "ptrace") {
        const pid_t parent = getppid();
        // Seized, not attached: the parent never stops, and is let go when
        // this process ends.
        return outcome(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0);
    }
    if (action == "reach") {
        // The sleeper outside is sent SIGKILL (SIGIO through setown); inside,
        // this process counts SIGUSR1 and the sleeper in its group ends at it.
        const bool other = whom == "other";
        if (!other) {
            sleeper = start_sleeper(false);
        }
        const pid_t target = other ? sleeper : getpid();
        const int signal = other ? SIGKILL : SIGUSR1;
        const int error = reach(path, target, signal, pidfd, sockets[0]);
        if (error != 0) {
            errno = error;
            return outcome(false);
        }
        if (path == "setown" || path == "setown-ex") {
            (void)!write(sockets[1], "x", 1); // SIGIO for the owner
        }
        // pidfd-open and prlimit: the call is all there is to see.
        bool arrived = path == "pidfd-open" || path == "prlimit" || path == "setpriority" ||
                       path == "ioprio" || path == "affinity" || path == "scheduler";
        if (!arrived && other) {
            arrived = end_signal(sleeper) > 0;
        } else if (!arrived) {
            for (int tries = 0; tries < 500 && signals_seen == 0; ++tries) {
                usleep(10000);
            }
            arrived = signals_seen > 0 &&
                      ((path != "killpg" && path != "kill0") || end_signal(sleeper) == SIGUSR1);
        }
        if (!arrived) {
            std::cout << "the call was let through, but nothing arrived\n";
            return 0;
        }
        return outcome(true);
    }
    if (action == "status") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("Seccomp:", 0) == 0) {
                std::cout << line << '\n';
            }
        }
        return 0;
    }
    std::cerr << "confinement_probe: unknown action " << action << '\n';
    return 2;
}

int main(int argc, char *argv[])
{
    const int status = probe(argc, argv);
    std::cout.flush();
    // No exit handlers: a sanitizer build's leak check at exit stops the
    // process with ptrace, which the confinement refuses.
    std::_Exit(status);
}
