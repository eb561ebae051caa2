#include "pac_evaluator_client.h"

#include "config.h"
#include "curl_handles.h"
#include "helper_trust.h"
#include "pac_evaluator_protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Milliseconds = std::chrono::milliseconds;

// How long an evaluator that closed its output may take to end by itself
// before it is killed; it is dead or dying by then.
constexpr Milliseconds EXIT_GRACE{200};
// How long a killed evaluator may take to be reaped before it is left to a
// later reaping: a large one takes a while to free its memory, and a process
// in uninterruptible sleep ends only when that ends. The request that killed
// it doesn't wait longer than this past its deadline.
constexpr Milliseconds REAP_LIMIT{50};
// How long the client waits for its leftovers when it ends.
constexpr Milliseconds FINAL_REAP_LIMIT{1000};
// A PAC script may allocate without end: the evaluator is killed once it holds
// this much memory, looked at this often while a lookup runs. The kernel
// holds it to its address-space limit as well; this is the bound the client
// can tell about.
constexpr long MEMORY_LIMIT_MIB = 256;
constexpr Milliseconds MEMORY_CHECK_INTERVAL{100};
// The longest request URL the client asks about, as the old helper's
// protocol had it: a URL is a few hundred bytes.
constexpr std::size_t REQUEST_LIMIT = std::size_t{8} * 1024;

// Killed evaluators not yet reaped; retried before each lookup. Never freed,
// so that a lookup object ended during the program's exit still finds it.
std::vector<pid_t> &unreaped()
{
    static auto *pids = new std::vector<pid_t>();
    return *pids;
}

bool reap(pid_t pid, Milliseconds limit, int *status = nullptr)
{
    const auto until = PacEvaluatorClient::Clock::now() + limit;
    while (true) {
        int ended = 0;
        const pid_t result = waitpid(pid, &ended, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) {
            if (status) {
                *status = result == pid ? ended : -1;
            }
            return true;
        }
        if (PacEvaluatorClient::Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(Milliseconds(1));
    }
}

void reap_leftovers(Milliseconds limit)
{
    auto &pids = unreaped();
    const auto until = PacEvaluatorClient::Clock::now() + limit;
    for (auto it = pids.begin(); it != pids.end();) {
        const auto left = std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(
                                                        until - PacEvaluatorClient::Clock::now()));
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
// the evaluator as its stdin or stdout is always a real copy, and close-on-exec.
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

int milliseconds_until(PacEvaluatorClient::Clock::time_point deadline)
{
    const auto left = deadline - PacEvaluatorClient::Clock::now();
    if (left <= PacEvaluatorClient::Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that poll never returns a moment before the deadline.
    return static_cast<int>(std::chrono::ceil<Milliseconds>(left).count());
}

// write(2) with SIGPIPE held back for this thread: an evaluator that has ended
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

std::string lower_case(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A name lookup the system's resolver may still be working on after its
// request gave up on it: glibc writes its result into the request's memory
// whenever it ends, so that memory stays until then.
struct NameLookup
{
    std::string name;
    addrinfo hints{};
    gaicb request{};
};

// Never freed, as unreaped() is.
std::vector<std::unique_ptr<NameLookup>> &unfinished_lookups()
{
    static auto *lookups = new std::vector<std::unique_ptr<NameLookup>>();
    return *lookups;
}

void forget_finished_lookups()
{
    auto &lookups = unfinished_lookups();
    for (auto it = lookups.begin(); it != lookups.end();) {
        if (gai_error(&(*it)->request) == EAI_INPROGRESS) {
            ++it;
            continue;
        }
        if ((*it)->request.ar_result) {
            freeaddrinfo((*it)->request.ar_result);
        }
        it = lookups.erase(it);
    }
}

std::string numeric_address(const sockaddr *address, socklen_t length)
{
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    std::string numeric = text.data();
    // An IPv6 address's scope ("fe80::1%eth0") means nothing to a script.
    return numeric.substr(0, numeric.find('%'));
}

void add_once(std::vector<std::string> &addresses, std::string address)
{
    if (!address.empty() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(std::move(address));
    }
}

// The address this machine's route towards `destination` leaves from: a
// datagram socket that is connected, which sends nothing.
std::string route_source(int family, const char *destination)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_storage target{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&target);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(53);
        inet_pton(AF_INET, destination, &ipv4->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&target);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(53);
        inet_pton(AF_INET6, destination, &ipv6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    std::string source;
    sockaddr_storage own{};
    socklen_t own_length = sizeof own;
    if (connect(fd, reinterpret_cast<sockaddr *>(&target), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_length) == 0) {
        source = numeric_address(reinterpret_cast<sockaddr *>(&own), own_length);
    }
    close(fd);
    return source;
}

bool is_loopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(ipv4->sin_addr.s_addr) >> 24) == 127;
    }
    const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(address);
    return IN6_IS_ADDR_LOOPBACK(&ipv6->sin6_addr) != 0;
}

} // namespace

PacEvaluatorClient::PacEvaluatorClient(std::string evaluator_path, Resolver resolver)
    : path(std::move(evaluator_path)), resolve(std::move(resolver))
{
}

PacEvaluatorClient::~PacEvaluatorClient()
{
    stop();
    reap_leftovers(FINAL_REAP_LIMIT);
}

std::string PacEvaluatorClient::installed_path()
{
    std::string executable(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) {
        return {};
    }
    executable.resize(static_cast<std::size_t>(length));
    // The installed client runs the installed evaluator, wherever it is started from.
    if (executable == Config::INSTALLED_CLIENT) {
        return Config::INSTALLED_EVALUATOR;
    }
    // <prefix>/bin/veltrane-client -> <prefix>
    const std::size_t folder_end = executable.rfind('/');
    const std::size_t prefix_end = folder_end == std::string::npos || folder_end == 0
                                       ? std::string::npos
                                       : executable.rfind('/', folder_end - 1);
    if (prefix_end == std::string::npos) {
        return {};
    }
    return executable.substr(0, prefix_end) + "/libexec/veltrane-client/veltrane-pac-evaluator";
}

std::vector<std::string> PacEvaluatorClient::resolve_host(const std::string &host,
                                                          Clock::time_point deadline)
{
    forget_finished_lookups();
    // No name is longer; nor does one hold a blank or a control character.
    if (host.empty() || host.size() > 253 || std::any_of(host.begin(), host.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        })) {
        return {};
    }
    auto lookup = std::make_unique<NameLookup>();
    lookup->name = host;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    std::array<gaicb *, 1> list{&lookup->request};
    sigevent quiet{};
    quiet.sigev_notify = SIGEV_NONE;
    if (getaddrinfo_a(GAI_NOWAIT, list.data(), 1, &quiet) != 0) {
        return {};
    }
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        const auto nanoseconds_left = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        const timespec wait{static_cast<time_t>(nanoseconds_left.count() / 1000000000),
                            static_cast<long>(nanoseconds_left.count() % 1000000000)};
        gai_suspend(list.data(), 1, &wait);
    }
    if (gai_error(&lookup->request) == EAI_INPROGRESS) {
        // Not resolved in time is not resolvable. A lookup already under way
        // can't be cancelled: it is forgotten once it ends.
        gai_cancel(&lookup->request);
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            unfinished_lookups().push_back(std::move(lookup));
            return {};
        }
    }
    std::vector<std::string> addresses;
    if (gai_error(&lookup->request) == 0) {
        for (const addrinfo *entry = lookup->request.ar_result; entry; entry = entry->ai_next) {
            add_once(addresses, numeric_address(entry->ai_addr, entry->ai_addrlen));
        }
    }
    if (lookup->request.ar_result) {
        freeaddrinfo(lookup->request.ar_result);
    }
    return addresses;
}

std::vector<std::string> PacEvaluatorClient::my_addresses()
{
    // As browsers find it: the source address of the default routes (no
    // packet is sent), then every other address but loopback.
    std::vector<std::string> addresses;
    add_once(addresses, route_source(AF_INET, "8.8.8.8"));
    add_once(addresses, route_source(AF_INET6, "2001:4860:4860::8888"));
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
            const sockaddr *address = entry->ifa_addr;
            if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6) ||
                is_loopback(address)) {
                continue;
            }
            const socklen_t length =
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            add_once(addresses, numeric_address(address, length));
        }
        freeifaddrs(interfaces);
    }
    return addresses;
}

std::optional<PacEvaluatorClient::ScriptArguments>
PacEvaluatorClient::script_arguments(const std::string &request_url)
{
    const curl_handles::UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [&url](CURLUPart which,
                             unsigned int flags = 0) -> std::optional<std::string> {
        char *text = nullptr;
        if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK || !text) {
            return std::nullopt;
        }
        const curl_handles::Text owned(text);
        return std::string(owned.get());
    };
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
        return std::nullopt;
    }
    ScriptArguments arguments;
    const std::string authority_host = lower_case(*host);
    arguments.host = authority_host;
    if (arguments.host.size() > 2 && arguments.host.front() == '[') {
        arguments.host = arguments.host.substr(1, arguments.host.size() - 2);
    }
    const auto port = part(CURLUPART_PORT); // only when the URL names one
    arguments.url = lower_case(*scheme) + "://" + authority_host;
    if (port) {
        arguments.url += ':' + *port;
    }
    arguments.url += '/';
    if (lower_case(*scheme) != "https") {
        const auto path = part(CURLUPART_PATH);
        const auto query = part(CURLUPART_QUERY);
        arguments.url.pop_back();
        arguments.url += path ? *path : std::string("/");
        if (query) {
            arguments.url += '?' + *query;
        }
    }
    return arguments;
}

std::string PacEvaluatorClient::start(const std::string &script, Clock::time_point start_time,
                                      Clock::time_point deadline)
{
    if (path.empty()) {
        return "Proxy lookup failed: the lookup helper can't be found (the client's own "
               "executable is unknown)";
    }
    // Checked and started by its path with every link resolved.
    const helper_trust::Checked checked = helper_trust::check(path);
    if (!checked.problem.empty()) {
        return "Proxy lookup failed: the lookup helper " + path + " " + checked.problem;
    }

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
    // No terminal to read from or write to, whatever the client's stderr is.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing but its standard streams: libcurl's sockets and whatever the
    // client inherited lack close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Whatever this thread blocks or the client ignores (SIGPIPE, say), the
    // evaluator starts with the defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session, and with it a process group, of its own: no controlling
    // terminal, whose input it could fill (TIOCSTI).
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string program = path;
    std::string parent_argument = std::to_string(getpid());
    std::array<char *, 3> arguments{program.data(), parent_argument.data(), nullptr};
    // Nothing of the client's environment: the evaluator needs none (the
    // time of day and its zone come with each question), and the client's
    // may hold secrets.
    std::array<char *, 1> no_variables{nullptr};
    pid_t child = 0;
    const int error = posix_spawn(&child, checked.resolved.c_str(), &actions, &attributes,
                                  arguments.data(), no_variables.data());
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
    // Readable once the evaluator has ended; -1 (never ready) before Linux 5.3.
    process_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (process_fd >= 0) {
        fcntl(process_fd, F_SETFD, FD_CLOEXEC);
    }
    to_evaluator = request_pipe[1];
    from_evaluator = answer_pipe[0];
    fcntl(to_evaluator, F_SETFL, fcntl(to_evaluator, F_GETFL) | O_NONBLOCK);
    fcntl(from_evaluator, F_SETFL, fcntl(from_evaluator, F_GETFL) | O_NONBLOCK);

    // The script first; the evaluator says whether it can run it.
    if (std::string failure =
            send(pac_evaluator_protocol::script_line(script.size()) + script, start_time, deadline);
        !failure.empty()) {
        return failure;
    }
    pac_evaluator_protocol::Message reply;
    if (std::string failure = conversation(reply, start_time, deadline); !failure.empty()) {
        return failure;
    }
    if (reply.word == "error") {
        stop();
        return "Proxy lookup failed: the PAC script can't be used: " + reply.fields.at(0);
    }
    if (!reply.fields.empty()) {
        stop();
        return "Proxy lookup failed: the lookup helper gave an answer that can't be read";
    }
    return {};
}

void PacEvaluatorClient::stop()
{
    close_fd(to_evaluator);
    close_fd(from_evaluator);
    close_fd(process_fd);
    if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        if (!reap(pid, REAP_LIMIT)) {
            unreaped().push_back(pid);
        }
        pid = 0;
    }
    started_script.clear();
    started_settings.clear();
}

bool PacEvaluatorClient::is_idle_and_alive() const
{
    // Between lookups the evaluator has nothing to say: anything readable is
    // either unasked output or the end of an evaluator that has died.
    std::array<pollfd, 2> watched{{{from_evaluator, POLLIN, 0}, {process_fd, POLLIN, 0}}};
    return poll(watched.data(), watched.size(), 0) == 0;
}

std::string PacEvaluatorClient::ended_description(Clock::time_point deadline, const char *closed)
{
    // It closed its output (or input): wait a moment for its end, within the
    // request's deadline. Its process group is killed while its ended leader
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
        kill(-pid, SIGKILL);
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

std::string PacEvaluatorClient::timed_out(Clock::time_point start_time)
{
    const auto waited = std::chrono::duration_cast<Milliseconds>(Clock::now() - start_time).count();
    stop();
    return "Proxy lookup timed out after " + std::to_string(waited) + " ms";
}

std::string PacEvaluatorClient::send(const std::string &bytes, Clock::time_point start_time,
                                     Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written =
            write_without_sigpipe(to_evaluator, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            // An evaluator that ends or stops reading must not hold the
            // client in a write: its end is watched as well.
            std::array<pollfd, 2> watched{{{to_evaluator, POLLOUT, 0}, {process_fd, POLLIN, 0}}};
            const int ready = poll(watched.data(), watched.size(), milliseconds_until(deadline));
            if (ready == 0) {
                return timed_out(start_time);
            }
            if (ready > 0 && watched[0].revents == 0) {
                return ended_description(deadline, "closed its input");
            }
        } else if (written == 0 || errno != EINTR) {
            return ended_description(deadline, "closed its input");
        }
    }
    return {};
}

PacEvaluatorClient::Wait PacEvaluatorClient::wait_for_answer(Clock::time_point deadline)
{
    while (true) {
        std::array<pollfd, 2> watched{{{from_evaluator, POLLIN, 0}, {process_fd, POLLIN, 0}}};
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

std::string PacEvaluatorClient::read_line(std::string &line, Clock::time_point start_time,
                                          Clock::time_point deadline)
{
    using pac_evaluator_protocol::LINE_LIMIT;
    while (line.find('\n') == std::string::npos) {
        if (line.size() >= LINE_LIMIT) {
            stop();
            return "Proxy lookup failed: the lookup helper's answer is longer than " +
                   std::to_string(LINE_LIMIT) + " bytes";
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
            read(from_evaluator, chunk.data(), std::min(chunk.size(), LINE_LIMIT - line.size()));
        if (got > 0) {
            line.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return ended_description(deadline, "closed its output");
        }
    }
    // The evaluator says one line and waits to be answered or asked again.
    if (line.find('\n') + 1 != line.size()) {
        stop();
        return "Proxy lookup failed: the lookup helper answered more than asked";
    }
    line.pop_back();
    return {};
}

std::string PacEvaluatorClient::conversation(pac_evaluator_protocol::Message &reply,
                                             Clock::time_point start_time,
                                             Clock::time_point deadline)
{
    while (true) {
        std::string line;
        if (std::string error = read_line(line, start_time, deadline); !error.empty()) {
            return error;
        }
        auto message = pac_evaluator_protocol::parse_line(line);
        std::string answer;
        if (message && message->word == "resolve" && message->fields.size() == 1) {
            answer = pac_evaluator_protocol::addresses_line(resolve(message->fields[0], deadline));
        } else if (message && message->word == "my-address" && message->fields.empty()) {
            answer = pac_evaluator_protocol::addresses_line(my_addresses());
        } else if (message && (message->word == "ok" || message->word == "error") &&
                   message->fields.size() <= 1 &&
                   (message->word == "ok" || message->fields.size() == 1)) {
            reply = std::move(*message);
            return {};
        } else {
            stop();
            return "Proxy lookup failed: the lookup helper gave an answer that can't be read";
        }
        if (std::string error = send(answer, start_time, deadline); !error.empty()) {
            return error;
        }
    }
}

PacEvaluatorClient::Outcome PacEvaluatorClient::find_proxy(const std::string &script,
                                                           const std::string &settings,
                                                           const std::string &request_url,
                                                           Clock::time_point deadline)
{
    const Clock::time_point start_time = Clock::now();
    reap_leftovers(Milliseconds(0));
    const auto failed = [](std::string description) {
        return Outcome{std::nullopt, std::move(description)};
    };
    if (request_url.size() > REQUEST_LIMIT ||
        request_url.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        return failed("Proxy lookup failed: the request URL is too long or holds a line break");
    }
    const std::optional<ScriptArguments> arguments = script_arguments(request_url);
    if (!arguments) {
        return failed("Proxy lookup failed: the request URL can't be read");
    }
    if (script.size() > pac_evaluator_protocol::SCRIPT_LIMIT) {
        return failed("Proxy lookup failed: the PAC script is larger than " +
                      std::to_string(pac_evaluator_protocol::SCRIPT_LIMIT / 1024 / 1024) + " MiB");
    }
    // An evaluator that died, spoke unasked, or runs another script or was
    // started under other settings is replaced before it is asked.
    if (pid > 0 &&
        (!is_idle_and_alive() || script != started_script || settings != started_settings)) {
        stop();
    }
    if (pid == 0) {
        if (std::string error = start(script, start_time, deadline); !error.empty()) {
            stop();
            return failed(std::move(error));
        }
        started_script = script;
        started_settings = settings;
    }
    // The client's clock and time zone: the evaluator reads neither.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string question = pac_evaluator_protocol::find_line(
        static_cast<long long>(now), static_cast<int>(local.tm_gmtoff), arguments->url,
        arguments->host);
    if (std::string error = send(question, start_time, deadline); !error.empty()) {
        return failed(std::move(error));
    }
    pac_evaluator_protocol::Message reply;
    if (std::string error = conversation(reply, start_time, deadline); !error.empty()) {
        return failed(std::move(error));
    }
    if (reply.word == "error") {
        // The script failed this time; the evaluator is fine.
        return failed("Proxy lookup failed: the PAC script failed: " + reply.fields.at(0));
    }
    if (reply.fields.size() != 1) {
        stop();
        return failed("Proxy lookup failed: the lookup helper gave an answer that can't be read");
    }
    return Outcome{reply.fields[0], {}};
}
