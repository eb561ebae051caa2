/*
 * Runs the loopback HTTPS server in a forked child and supplies the clocks, the median and the
 * command runner that the benchmarks measure with. The child reports its port over a pipe and the
 * constructor waits for it; the destructor stops and reaps the child. Times are in milliseconds,
 * and CPU time comes from rusage, of this process or of one finished child.
 */
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

ServerProcess::ServerProcess(const TemporaryPki &pki, int port)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki.loopback().certificate_file;
        options.key_file = pki.loopback().key_file;
        options.port = port;
        LoopbackHttpsServer v4(options);
        // With port 0 the number is known only once v4 exists, so the ::1 server takes it from
        // there.
        options.port = v4.port();
        options.ipv6 = true;
        std::unique_ptr<LoopbackHttpsServer> v6;
        try {
            v6 = std::make_unique<LoopbackHttpsServer>(options);
        } catch (const std::exception &) {
            // IPv4 only where the machine has no ::1.
        }
        const int chosen = v4.port();
        if (::write(pipe_fds[1], &chosen, sizeof chosen) != sizeof chosen) {
            std::_Exit(1);
        }
        ::close(pipe_fds[1]);
        for (;;) {
            ::pause(); // until the parent's SIGTERM
        }
    }
    ::close(pipe_fds[1]);
    // The write end is closed here by now, so a child that exits before writing gives end of file,
    // a read of 0, and not an endless wait.
    if (pid < 0 || ::read(pipe_fds[0], &listen_port, sizeof listen_port) != sizeof listen_port) {
        std::fprintf(stderr, "the server process did not start\n");
        std::exit(1);
    }
    ::close(pipe_fds[0]);
}

ServerProcess::~ServerProcess()
{
    // kill(-1) would signal every process the user may reach, hence the guard.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

double process_cpu_ms()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double wall_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the middle two: 1, 2, 3, 4 gives index 2, so 3.
    return values[values.size() / 2];
}

CommandCost run_command(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const double start = wall_ms();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execvp(args[0], args.data());
        // Reached only if execvp failed; _Exit skips the exit handlers and stdio buffers copied
        // from the parent.
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    // A command ended by a signal has no exit status and gives -1, which callers see as a failure
    // like any other nonzero value.
    return {wall_ms() - start, cpu, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

int option_value(int argc, char *argv[], const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            // Text that is not a number makes atoi give 0, which is raised to 1.
            return std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return fallback;
}
