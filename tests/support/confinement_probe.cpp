// Takes the proxy lookup helper's confinement, as the helper does before its
// first lookup, then tries one thing a hijacked helper would do:
//   confinement_probe [--unconfined] ACTION [PATH]
//   write PATH    open PATH for writing, creating it if need be
//   remove PATH   remove the file PATH
//   rename PATH   rename the file PATH to PATH.moved
//   run PATH      run the program PATH (as "PATH -c true")
//   chmod PATH    make the file PATH readable and writable by others (0606)
//   touch PATH    set the file PATH's times to the epoch
//   truncate PATH truncate the file PATH by its name
//   tiocsti       type a character into its controlling terminal, a new one
//   ptrace        take hold of its parent with ptrace
//   status        print its /proc/self/status lines NoNewPrivs and Seccomp
// Prints "layers ..." (what took hold), then "done" or "refused: <error>",
// and exits 0 either way; 2 on a bad call.
#include "confinement.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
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

} // namespace

static int probe(int argc, char *argv[])
{
    int at = 1;
    const bool confined = !(argc > at && std::string(argv[at]) == "--unconfined");
    if (!confined) {
        ++at;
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
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) {
            return outcome(false);
        }
        terminal = open(ptsname(master), O_RDWR | O_CLOEXEC);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) {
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
    if (action == "ptrace") {
        const pid_t parent = getppid();
        // Seized, not attached: the parent never stops, and is let go when
        // this process ends.
        return outcome(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0);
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
