#include "proxy_helper_client.h"

#include "config.h"
#include "helper_trust.h"
#include "proxy_helper_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Milliseconds = std::chrono::milliseconds;

// How long a helper that closed its output may take to end by itself
// before it is killed; it is dead or dying by then.
constexpr Milliseconds EXIT_GRACE{200};
// How long a killed helper may take to be reaped before it is left to a
// later reaping: a large one takes a while to free its memory, and a process
// in uninterruptible sleep ends only when that ends. The request that killed
// it doesn't wait longer than this past its deadline.
constexpr Milliseconds REAP_LIMIT{50};
// How long the client waits for its leftovers when it ends.
constexpr Milliseconds FINAL_REAP_LIMIT{1000};
// A PAC script may allocate without end: the helper is killed once it holds
// this much memory, looked at this often while a lookup runs. A lookup
// takes a few MiB beyond libproxy's own (JavaScriptCore: about 70 MiB).
constexpr long MEMORY_LIMIT_MIB = 256;
constexpr Milliseconds MEMORY_CHECK_INTERVAL{100};

// Killed helpers not yet reaped; retried before each lookup. Never freed,
// so that a lookup object ended during the program's exit still finds it.
std::vector<pid_t> &unreaped()
{
    static auto *pids = new std::vector<pid_t>();
    return *pids;
}

bool reap(pid_t pid, Milliseconds limit, int *status = nullptr)
{
    const auto until = ProxyHelperClient::Clock::now() + limit;
    while (true) {
        int ended = 0;
        const pid_t result = waitpid(pid, &ended, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) {
            if (status) {
                *status = result == pid ? ended : -1;
            }
            return true;
        }
        if (ProxyHelperClient::Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(Milliseconds(1));
    }
}

void reap_leftovers(Milliseconds limit)
{
    auto &pids = unreaped();
    const auto until = ProxyHelperClient::Clock::now() + limit;
    for (auto it = pids.begin(); it != pids.end();) {
        const auto left = std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(
                                                        until - ProxyHelperClient::Clock::now()));
        it = reap(*it, left) ? pids.erase(it) : it + 1;
    }
}

// The resident memory of process `pid` in MiB, or 0 when unknown.
long resident_mib(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    FILE *statm = std::fopen(path.c_str(), "re");
    if (!statm) {
        return 0;
    }
    long size = 0;
    long resident = 0;
    const bool read = std::fscanf(statm, "%ld %ld", &size, &resident) == 2;
    std::fclose(statm);
    return read ? resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024 : 0;
}

// A pipe whose ends are above the standard streams, so that giving one to
// the helper as its stdin or stdout is always a real copy, and close-on-exec.
bool make_pipe(std::array<int, 2> &ends)
{
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return false;
    }
    for (int &end : ends) {
        if (end <= STDERR_FILENO) {
            const int moved = fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(end);
            end = moved;
        }
    }
    if (ends[0] < 0 || ends[1] < 0) {
        for (const int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
        return false;
    }
    return true;
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int milliseconds_until(ProxyHelperClient::Clock::time_point deadline)
{
    const auto left = deadline - ProxyHelperClient::Clock::now();
    if (left <= ProxyHelperClient::Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that poll never returns a moment before the deadline.
    return static_cast<int>(std::chrono::ceil<Milliseconds>(left).count());
}

// write(2) with SIGPIPE held back for this thread: a helper that has ended
// gives EPIPE here, never a signal that would end the client.
ssize_t write_without_sigpipe(int fd, const char *data, std::size_t size)
{
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !was_pending) {
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now); // the one this write raised
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

long long nanoseconds(const timespec &time)
{
    return (static_cast<long long>(time.tv_sec) * 1000000000LL) + time.tv_nsec;
}

std::string describe_status(int status)
{
    if (status >= 0 && WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (status >= 0 && WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return "was ended by signal " + std::to_string(WTERMSIG(status)) +
               (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "ended";
}

// The process's environment without the proxy variables (http_proxy,
// no_proxy ... in any case): the client reads those itself, by libcurl's
// rules, and libproxy would read them by others. A password in one never
// reaches the process that runs a stranger's PAC script.
std::vector<std::string> helper_environment()
{
    std::vector<std::string> kept;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        std::string name(variable.substr(0, variable.find('=')));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        constexpr std::string_view suffix = "_proxy";
        const bool is_proxy_variable =
            name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (!is_proxy_variable) {
            kept.emplace_back(variable);
        }
    }
    return kept;
}

} // namespace

bool ProxyHelperClient::FileStamp::operator==(const FileStamp &other) const
{
    return path == other.path && exists == other.exists && device == other.device &&
           inode == other.inode && size == other.size && modified_ns == other.modified_ns &&
           changed_ns == other.changed_ns;
}

ProxyHelperClient::ProxyHelperClient(std::string helper_path) : path(std::move(helper_path)) {}

ProxyHelperClient::~ProxyHelperClient()
{
    stop();
    reap_leftovers(FINAL_REAP_LIMIT);
}

std::string ProxyHelperClient::installed_path()
{
    std::string executable(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) {
        return {};
    }
    executable.resize(static_cast<std::size_t>(length));
    // The installed client runs the installed helper, wherever it is started from.
    if (executable == Config::INSTALLED_CLIENT) {
        return Config::INSTALLED_HELPER;
    }
    // <prefix>/bin/veltrane-client -> <prefix>
    const std::size_t folder_end = executable.rfind('/');
    const std::size_t prefix_end = folder_end == std::string::npos || folder_end == 0
                                       ? std::string::npos
                                       : executable.rfind('/', folder_end - 1);
    if (prefix_end == std::string::npos) {
        return {};
    }
    return executable.substr(0, prefix_end) + "/libexec/veltrane-client/veltrane-proxy-helper";
}

std::vector<ProxyHelperClient::FileStamp> ProxyHelperClient::settings_stamp()
{
    // GLib's user configuration folder, where libproxy finds both files.
    // KDE's kioslaverc: libproxy 0.5 reads it once per process and follows
    // its changes only inside a GLib main loop, which the helper does not
    // run; libproxy 0.4 notices a change only in a later second. GNOME's
    // dconf database: libproxy 0.4 learns of a change through pxgsettings,
    // a moment after dconf has it, which a request right after the change
    // would miss. A fresh helper reads both as they are now.
    std::string folder;
    const char *config_home = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    if (config_home && config_home[0] == '/') {
        folder = config_home;
    } else if (home && home[0] != '\0') {
        folder = std::string(home) + "/.config";
    } else {
        return {};
    }
    std::vector<FileStamp> stamps;
    for (const char *file : {"/kioslaverc", "/dconf/user"}) {
        FileStamp stamp;
        stamp.path = folder + file;
        struct stat status = {};
        if (stat(stamp.path.c_str(), &status) == 0) {
            stamp.exists = true;
            stamp.device = status.st_dev;
            stamp.inode = status.st_ino;
            stamp.size = status.st_size;
            stamp.modified_ns = nanoseconds(status.st_mtim);
            stamp.changed_ns = nanoseconds(status.st_ctim);
        }
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

std::string ProxyHelperClient::start()
{
    if (path.empty()) {
        return "Proxy lookup failed: the lookup helper can't be found (the client's own "
               "executable is unknown)";
    }
    // Checked and started by its path with every link resolved: a link on
    // the way, in a folder of someone else's, could lead elsewhere between
    // the check and the start.
    const helper_trust::Checked checked = helper_trust::check(path);
    if (!checked.problem.empty()) {
        return "Proxy lookup failed: the lookup helper " + path + " " + checked.problem;
    }
    const std::string &resolved = checked.resolved;

    std::array<int, 2> request_pipe{};
    std::array<int, 2> answer_pipe{};
    if (!make_pipe(request_pipe)) {
        return std::string("Proxy lookup failed: no pipe for the lookup helper: ") +
               std::strerror(errno);
    }
    if (!make_pipe(answer_pipe)) {
        const int error = errno;
        close(request_pipe[0]);
        close(request_pipe[1]);
        return std::string("Proxy lookup failed: no pipe for the lookup helper: ") +
               std::strerror(error);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, request_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answer_pipe[1], STDOUT_FILENO);
    // Nothing but its standard streams: libcurl's sockets and whatever the
    // client inherited lack close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Whatever this thread blocks or the client ignores (SIGPIPE, say), the
    // helper starts with the defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session, and with it a process group, of its own: whatever libproxy
    // starts in turn (0.4's pxgsettings and kreadconfig5) ends with it, and
    // it has no controlling terminal, whose input it could fill (TIOCSTI)
    // with commands for the shell that started the client.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    const std::string parent = std::to_string(getpid());
    std::string program = path;
    std::string parent_argument = parent;
    std::array<char *, 3> arguments{program.data(), parent_argument.data(), nullptr};
    std::vector<std::string> environment = helper_environment();
    std::vector<char *> variables;
    variables.reserve(environment.size() + 1);
    for (std::string &variable : environment) {
        variables.push_back(variable.data());
    }
    variables.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawn(&child, resolved.c_str(), &actions, &attributes, arguments.data(),
                                  variables.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(request_pipe[0]);
    close(answer_pipe[1]);
    if (error != 0) {
        close(request_pipe[1]);
        close(answer_pipe[0]);
        if (error == ENOENT) {
            return "Proxy lookup failed: the lookup helper " + path + " is missing";
        }
        if (error == EACCES) {
            return "Proxy lookup failed: the lookup helper " + path + " is not executable";
        }
        return "Proxy lookup failed: the lookup helper " + path +
               " could not be started: " + std::strerror(error);
    }
    pid = child;
    // Readable once the helper has ended, even while something it started
    // still holds its output open; -1 (never ready) on kernels before 5.3.
    process_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (process_fd >= 0) {
        fcntl(process_fd, F_SETFD, FD_CLOEXEC);
    }
    to_helper = request_pipe[1];
    from_helper = answer_pipe[0];
    fcntl(to_helper, F_SETFL, fcntl(to_helper, F_GETFL) | O_NONBLOCK);
    fcntl(from_helper, F_SETFL, fcntl(from_helper, F_GETFL) | O_NONBLOCK);
    started_with = settings_stamp();
    return {};
}

void ProxyHelperClient::stop()
{
    close_fd(to_helper);
    close_fd(from_helper);
    close_fd(process_fd);
    if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        if (!reap(pid, REAP_LIMIT)) {
            unreaped().push_back(pid);
        }
        pid = 0;
    }
}

bool ProxyHelperClient::is_idle_and_alive() const
{
    // Between lookups the helper has nothing to say: anything readable is
    // either unasked output or the end of a helper that has died.
    std::array<pollfd, 2> watched{{{from_helper, POLLIN, 0}, {process_fd, POLLIN, 0}}};
    return poll(watched.data(), watched.size(), 0) == 0;
}

std::string ProxyHelperClient::ended_description(Clock::time_point deadline, const char *closed)
{
    // It closed its output (or input): wait a moment for its end, within the
    // request's deadline (one that closed it and lives on must not hold the
    // request past it). Its process group is killed while its ended leader
    // is not yet reaped, so that the group's id can't belong to anyone else.
    const Milliseconds grace =
        std::clamp(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()),
                   Milliseconds(0), EXIT_GRACE);
    int status = -1;
    bool ended = false;
    bool ended_by_itself = false;
    if (process_fd >= 0) {
        pollfd exit{process_fd, POLLIN, 0};
        ended_by_itself = poll(&exit, 1, static_cast<int>(grace.count())) > 0;
        kill(-pid, SIGKILL); // whatever it started
        ended = reap(pid, Milliseconds(0), &status);
    } else {
        ended = reap(pid, grace, &status);
        ended_by_itself = ended;
        kill(-pid, SIGKILL);
    }
    if (ended) {
        pid = 0;
    }
    stop();
    // One that lived on was stopped here: its end says nothing about it.
    if (!ended_by_itself) {
        return std::string("Proxy lookup failed: the lookup helper ") + closed;
    }
    return "Proxy lookup failed: the lookup helper " + describe_status(status);
}

std::string ProxyHelperClient::timed_out(Clock::time_point start_time)
{
    const auto waited = std::chrono::duration_cast<Milliseconds>(Clock::now() - start_time).count();
    stop();
    return "Proxy lookup timed out after " + std::to_string(waited) + " ms";
}

std::string ProxyHelperClient::send_line(const std::string &line, Clock::time_point start_time,
                                         Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t written =
            write_without_sigpipe(to_helper, line.data() + sent, line.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            pollfd request{to_helper, POLLOUT, 0};
            if (poll(&request, 1, milliseconds_until(deadline)) == 0) {
                return timed_out(start_time);
            }
        } else if (written == 0 || errno != EINTR) {
            return ended_description(deadline, "closed its input");
        }
    }
    return {};
}

ProxyHelperClient::Wait ProxyHelperClient::wait_for_answer(Clock::time_point deadline)
{
    while (true) {
        std::array<pollfd, 2> watched{{{from_helper, POLLIN, 0}, {process_fd, POLLIN, 0}}};
        const int wait =
            std::min(milliseconds_until(deadline), static_cast<int>(MEMORY_CHECK_INTERVAL.count()));
        const int ready = poll(watched.data(), watched.size(), wait);
        if (ready > 0) {
            // Ended with its answer unwritten, or something to read.
            return watched[0].revents == 0 ? Wait::Ended : Wait::Readable;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            return Wait::TimedOut;
        }
        if (ready == 0 && resident_mib(pid) > MEMORY_LIMIT_MIB) {
            return Wait::TooLarge;
        }
    }
}

std::string ProxyHelperClient::read_line(std::string &answer, Clock::time_point start_time,
                                         Clock::time_point deadline)
{
    using proxy_helper_protocol::ANSWER_LIMIT;
    while (answer.find('\n') == std::string::npos) {
        if (answer.size() >= ANSWER_LIMIT) {
            stop();
            return "Proxy lookup failed: the lookup helper's answer is longer than " +
                   std::to_string(ANSWER_LIMIT) + " bytes";
        }
        switch (wait_for_answer(deadline)) {
        case Wait::TimedOut:
            return timed_out(start_time);
        case Wait::TooLarge:
            stop();
            return "Proxy lookup failed: the lookup helper grew past " +
                   std::to_string(MEMORY_LIMIT_MIB) + " MiB and was stopped";
        case Wait::Ended:
            return ended_description(deadline, "ended");
        case Wait::Readable:
            break;
        }
        std::array<char, 4096> chunk{};
        const ssize_t got =
            read(from_helper, chunk.data(), std::min(chunk.size(), ANSWER_LIMIT - answer.size()));
        if (got > 0) {
            answer.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return ended_description(deadline, "closed its output");
        }
    }
    if (answer.find('\n') + 1 != answer.size()) {
        stop();
        return "Proxy lookup failed: the lookup helper answered more than asked";
    }
    answer.pop_back();
    return {};
}

ProxyHelperClient::Outcome ProxyHelperClient::look_up(const std::string &request_url,
                                                      Clock::time_point deadline)
{
    const Clock::time_point start_time = Clock::now();
    reap_leftovers(Milliseconds(0));
    const auto failed = [](std::string description) {
        return Outcome{std::nullopt, std::move(description)};
    };
    if (request_url.size() > proxy_helper_protocol::REQUEST_LIMIT ||
        request_url.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        return failed("Proxy lookup failed: the request URL is too long or holds a line break");
    }
    // A helper that died, spoke unasked, or read settings that have changed
    // since is replaced before it is asked.
    if (pid > 0 && (!is_idle_and_alive() || settings_stamp() != started_with)) {
        stop();
    }
    if (pid == 0) {
        if (std::string error = start(); !error.empty()) {
            return failed(std::move(error));
        }
    }
    if (std::string error = send_line(request_url + '\n', start_time, deadline); !error.empty()) {
        return failed(std::move(error));
    }
    std::string answer;
    if (std::string error = read_line(answer, start_time, deadline); !error.empty()) {
        return failed(std::move(error));
    }
    auto answers = proxy_helper_protocol::parse_answer_line(answer);
    if (!answers) {
        stop();
        return failed("Proxy lookup failed: the lookup helper gave an answer that can't be read");
    }
    return Outcome{std::move(answers), {}};
}
