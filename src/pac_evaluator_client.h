#pragma once

#include "pac_evaluator_protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The client's side of the PAC evaluator (src/pac_evaluator/): the process
// that runs a PAC script's FindProxyForURL and can do nothing else. One
// evaluator at a time, started with the script on the first lookup that
// needs it, and kept while it answers in time and the script and the
// settings stay the same. It is handed an empty environment, its two pipes
// and /dev/null as its standard streams, and nothing else. Every name the
// script looks up is asked of the client, which resolves it within the
// request's deadline. A lookup that runs past its deadline, or an evaluator
// that ends or says something it should not, costs that lookup only: the
// evaluator is killed and reaped at once, and the next lookup starts afresh.
// Used from one thread; the evaluator ends with that thread (PR_SET_PDEATHSIG).
class PacEvaluatorClient
{
public:
    using Clock = std::chrono::steady_clock;
    // Every address of `host` (IPv4 and IPv6, textual), empty when it can't
    // be resolved by `deadline`.
    using Resolver = std::function<std::vector<std::string>(const std::string &host,
                                                            Clock::time_point deadline)>;

    // The PAC string FindProxyForURL returned ("PROXY h:p; DIRECT" ...), or a
    // one-line description of why there is none.
    struct Outcome
    {
        std::optional<std::string> pac_result;
        std::string failure;
    };

    // `evaluator_path`: the program to start; installed_path() for the client.
    explicit PacEvaluatorClient(std::string evaluator_path, Resolver resolver = &resolve_host);
    // Kills and reaps the evaluator: nothing of it outlives the client.
    ~PacEvaluatorClient();
    PacEvaluatorClient(const PacEvaluatorClient &) = delete;
    PacEvaluatorClient &operator=(const PacEvaluatorClient &) = delete;

    // FindProxyForURL of `script` for `request_url`. `settings`: any text that
    // changes when the proxy settings do; a change starts a fresh evaluator.
    Outcome find_proxy(const std::string &script, const std::string &settings,
                       const std::string &request_url, Clock::time_point deadline);
    // The running evaluator's process id, 0 when none runs.
    pid_t evaluator_pid() const { return pid; }

    // Where the package keeps the evaluator, found from the running
    // executable: <prefix>/libexec/veltrane-client/veltrane-pac-evaluator
    // beside <prefix>/bin (or the build folder's own executables' folder).
    static std::string installed_path();

    // The system's resolver (getaddrinfo_a), waited for until `deadline` only.
    static std::vector<std::string> resolve_host(const std::string &host,
                                                 Clock::time_point deadline);
    // This machine's addresses, the ones its default routes leave from first.
    static std::vector<std::string> my_addresses();

    // What FindProxyForURL is given for `request_url`: the URL and its host
    // (lower case, no brackets). An https URL is cut to its scheme, host and
    // port, as browsers do, so that the script learns no path or query; no
    // URL keeps its user name, password or fragment. Nothing when
    // `request_url` is not a URL.
    struct ScriptArguments
    {
        std::string url;
        std::string host;
    };
    static std::optional<ScriptArguments> script_arguments(const std::string &request_url);

private:
    enum class Wait : std::uint8_t
    {
        Readable,
        Ended,
        TimedOut,
        TooLarge,
    };

    std::string start(const std::string &script, Clock::time_point start_time,
                      Clock::time_point deadline); // "" or why it failed
    // Each "" when done, else why the lookup failed (the evaluator then stopped).
    std::string send(const std::string &bytes, Clock::time_point start_time,
                     Clock::time_point deadline);
    std::string read_line(std::string &line, Clock::time_point start_time,
                          Clock::time_point deadline);
    std::string timed_out(Clock::time_point start_time);
    Wait wait_for_answer(Clock::time_point deadline);
    void stop();
    // Whether the evaluator is alive and has said nothing unasked.
    bool is_idle_and_alive() const;
    // Why the lookup failed once the evaluator `closed` ("closed its output" ...).
    std::string ended_description(Clock::time_point deadline, const char *closed);
    // Answers the evaluator's questions until it replies ("ok ..." or
    // "error ..."); "" then, else why the lookup failed.
    std::string conversation(pac_evaluator_protocol::Message &reply, Clock::time_point start_time,
                             Clock::time_point deadline);

    std::string path;
    Resolver resolve;
    pid_t pid = 0;
    int to_evaluator = -1;
    int from_evaluator = -1;
    int process_fd = -1; // the evaluator's pidfd
    std::string started_script;
    std::string started_settings;
};
