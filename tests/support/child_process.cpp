/*
 * Runs a program behind two pipes and lets a test talk to it with time limits on reading and
 * waiting. The constructor prepares the argument and environment arrays before it forks, so the
 * child only has to rewire its descriptors and exec. Output then flows through fill() into one
 * buffer, from which line() takes single lines and rest() takes what remains; output_ends() fills
 * the same buffer, so nothing it reads is lost. The process id stays valid for signals only until
 * wait() has reaped it, which the destructor respects.
 */
#include "child_process.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(int input, int output, const char *program, char *const argv[],
                         char *const envp[])
{
    const int null = open("/dev/null", O_WRONLY);
    // The copies made by dup2 lack O_CLOEXEC, so they survive the exec while the pipe's own
    // descriptors do not.
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || null < 0 ||
        dup2(null, STDERR_FILENO) < 0) {
        _exit(127);
    }
    // Nothing else open, whatever the test had.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // An ignored signal stays ignored across exec, so the constructor's SIG_IGN would otherwise
    // reach the program.
    signal(SIGPIPE, SIG_DFL);
    execve(program, argv, envp);
    _exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, std::vector<std::string> arguments,
                           std::vector<std::string> environment, bool via_middle)
{
    // A program that ends early must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> to_child = {-1, -1};
    std::array<int, 2> from_child = {-1, -1};
    if (pipe2(to_child.data(), O_CLOEXEC) != 0 || pipe2(from_child.data(), O_CLOEXEC) != 0) {
        return;
    }
    const std::string self = std::to_string(getpid());
    // Copied before the replacement below, so that the middle's version still holds the "{parent}"
    // marks.
    std::vector<std::string> middle_arguments = arguments;
    for (std::string &argument : arguments) {
        if (argument == "{parent}") {
            argument = self;
        }
    }
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    // With no environment entries this null is the whole array, and the program starts with an
    // empty environment.
    envp.push_back(nullptr);

    // The middle's own id, written after fork without allocating.
    std::array<char, 24> middle_id = {};
    std::vector<char *> middle_argv = {const_cast<char *>(program.c_str())};
    for (std::string &argument : middle_arguments) {
        middle_argv.push_back(argument == "{parent}" ? middle_id.data() : argument.data());
    }
    middle_argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        if (!via_middle) {
            become(to_child[0], from_child[1], program.c_str(), argv.data(), envp.data());
        }
        // The middle: starts the program with its own id, closes its
        // copies of the pipes and waits until it is killed.
        std::array<char, 24> digits = {};
        std::size_t count = 0;
        // Digits come out lowest first: id 4711 gives "1174", which the next loop turns round. The
        // zeros already in middle_id end the string.
        for (auto id = static_cast<unsigned long>(getpid()); id > 0; id /= 10) {
            digits[count++] = static_cast<char>('0' + (id % 10));
        }
        for (std::size_t at = 0; at < count; ++at) {
            middle_id[at] = digits[count - 1 - at];
        }
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            become(to_child[0], from_child[1], program.c_str(), middle_argv.data(), envp.data());
        }
        // If the middle kept its copy of the output pipe, the test would never see the output end
        // while the middle lives.
        syscall(SYS_close_range, 0U, ~0U, 0U);
        while (true) {
            pause();
        }
    }
    // The same holds for the test's own copies: an open write end would hide the end of the
    // output, an open read end a program that is gone.
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
        close(to_child[1]);
        close(from_child[0]);
        return;
    }
    input_ = to_child[1];
    output_ = from_child[0];
}

ChildProcess::~ChildProcess()
{
    if (input_ >= 0) {
        close(input_);
    }
    if (output_ >= 0) {
        close(output_);
    }
    // Once reaped, the id may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::send(std::string_view bytes)
{
    while (!bytes.empty() && input_ >= 0) {
        // A pipe may take only part of the bytes; the loop sends the remainder.
        const ssize_t written = write(input_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return bytes.empty();
}

void ChildProcess::close_input()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool ChildProcess::fill(int timeout_ms)
{
    if (output_ < 0 || output_ended_) {
        return false;
    }
    pollfd waiting = {output_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) <= 0) {
        return false;
    }
    std::array<char, 65536> chunk = {};
    const ssize_t got = read(output_, chunk.data(), chunk.size());
    if (got <= 0) {
        // An interrupted read is not the end, so a later call may still get data.
        output_ended_ = got == 0 || errno != EINTR;
        return false;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> ChildProcess::line(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // The buffer is searched before reading: after "a\nb\nc" arrives, two calls return "a" and
        // "b" without a read, and an unfinished "c" is left for rest().
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string text = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return text;
        }
        if (!fill(remaining_ms(deadline))) {
            return std::nullopt;
        }
    }
}

std::string ChildProcess::rest(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fill(remaining_ms(deadline))) {
    }
    std::string text;
    text.swap(buffer_);
    return text;
}

bool ChildProcess::output_ends(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!output_ended_ && remaining_ms(deadline) > 0) {
        fill(remaining_ms(deadline));
    }
    return output_ended_;
}

std::optional<int> ChildProcess::wait(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0 && !reaped_) {
        int status = 0;
        // Asked before the deadline is checked, so a timeout of 0 still notices a process that has
        // ended. The status is handed out once; later calls return nothing.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return status;
        }
        if (done < 0 || remaining_ms(deadline) == 0) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}
