#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct RecordedRequest;

// The service side of the protocol, for local development: who is connected,
// and the status each request gets.
class ClientRegistry
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ClientRegistry(std::chrono::seconds ping_timeout = std::chrono::seconds(15));

    struct Answer
    {
        int status;
        std::string client_id; // as sent, when the request carried a usable one
        bool count_changed;
    };

    Answer handle(const RecordedRequest &request, Clock::time_point now);
    // Forgets clients whose pings stopped; returns how many went.
    int drop_silent(Clock::time_point now);
    size_t connected() const;

    static bool is_client_id(const std::string &text);

private:
    const std::chrono::seconds ping_timeout;
    mutable std::mutex mutex;
    std::map<std::string, Clock::time_point> last_seen;
};
