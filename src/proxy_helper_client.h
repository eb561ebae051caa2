#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The client's side of the proxy lookup helper (src/proxy_helper/): one
// helper process at a time, started on the first lookup and kept while it
// answers in time. A lookup that runs past its deadline, or a helper that
// ends or says something it should not, costs that lookup only: the helper
// is killed and reaped at once, and the next lookup starts a fresh one.
// Used from one thread; the helper ends with that thread (PR_SET_PDEATHSIG).
class ProxyHelperClient
{
public:
    using Clock = std::chrono::steady_clock;

    // libproxy's answers, or a one-line description of why there are none.
    struct Outcome
    {
        std::optional<std::vector<std::string>> answers;
        std::string failure;
    };

    // `helper_path`: the program to start; installed_path() for the client.
    explicit ProxyHelperClient(std::string helper_path);
    // Kills and reaps the helper: nothing of it outlives the client.
    ~ProxyHelperClient();
    ProxyHelperClient(const ProxyHelperClient &) = delete;
    ProxyHelperClient &operator=(const ProxyHelperClient &) = delete;

    Outcome look_up(const std::string &request_url, Clock::time_point deadline);
    // The running helper's process id, 0 when none runs.
    pid_t helper_pid() const { return pid; }

    // Where the package keeps the helper, found from the running
    // executable: <prefix>/libexec/veltrane-client/veltrane-proxy-helper
    // beside <prefix>/bin (or the build folder's own executables' folder).
    static std::string installed_path();

private:
    // One file the helper's settings come from, as stat(2) saw it.
    struct FileStamp
    {
        std::string path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified_ns = 0;
        long long changed_ns = 0;
        bool operator==(const FileStamp &other) const;
    };
    // The desktop settings' files, read as libproxy would find them: a
    // change to any means a new helper.
    static std::vector<FileStamp> settings_stamp();

    enum class Wait : std::uint8_t
    {
        Readable,
        Ended,
        TimedOut,
        TooLarge,
    };

    std::string start(); // "" or why it failed
    // Each "" when done, else why the lookup failed (the helper then stopped).
    std::string send_line(const std::string &line, Clock::time_point start_time,
                          Clock::time_point deadline);
    std::string read_line(std::string &answer, Clock::time_point start_time,
                          Clock::time_point deadline);
    std::string timed_out(Clock::time_point start_time);
    Wait wait_for_answer(Clock::time_point deadline);
    void stop();
    // Whether the helper is alive and has said nothing unasked.
    bool is_idle_and_alive() const;
    // Why the lookup failed once the helper `closed` ("closed its output" ...).
    std::string ended_description(Clock::time_point deadline, const char *closed);

    std::string path;
    pid_t pid = 0;
    int to_helper = -1;
    int from_helper = -1;
    int process_fd = -1; // the helper's pidfd
    std::vector<FileStamp> started_with;
};
