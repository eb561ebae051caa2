#pragma once

// A program started as the client starts its PAC evaluator: the given
// environment only (none by default), stdin and stdout pipes to the test,
// stderr /dev/null and nothing else open. Every wait is bounded.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class ChildProcess
{
public:
    // `arguments` without the program's name. With `via_middle`, a middle
    // process starts the program and stays, so that a test can kill the
    // program's parent: "{parent}" in an argument becomes the parent's id
    // (the test's own, or the middle's).
    ChildProcess(const std::string &program, std::vector<std::string> arguments,
                 std::vector<std::string> environment = {}, bool via_middle = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ChildProcess(ChildProcess &&) = delete;
    ChildProcess &operator=(ChildProcess &&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; } // the middle's, with via_middle

    // False when the program's input is closed (it has ended).
    bool send(std::string_view bytes);
    void close_input();
    // The next line without its "\n"; nothing at the end of the output or
    // after `timeout_ms`.
    std::optional<std::string> line(int timeout_ms = 10000);
    // Everything up to the end of the output, or what came within `timeout_ms`.
    std::string rest(int timeout_ms = 10000);
    // Whether the output ended (every writer gone) within `timeout_ms`.
    bool output_ends(int timeout_ms);
    // The wait status, or nothing when it runs past `timeout_ms`.
    std::optional<int> wait(int timeout_ms = 10000);

private:
    // Reads what is there within `timeout_ms`; false at the end or on timeout.
    bool fill(int timeout_ms);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool output_ended_ = false;
    bool reaped_ = false;
    std::string buffer_;
};
