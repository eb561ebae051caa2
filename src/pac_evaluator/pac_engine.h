#pragma once

// A PAC script's interpreter: duktape (no JIT, so no memory both writable
// and executable) with the standard PAC functions, written here. It reads
// no clock, time zone or name server of its own: names and "my address"
// go through a Resolver, and the time comes with each call.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pac {

struct Resolver
{
    virtual ~Resolver() = default;
    // Every address of `host` (IPv4 and IPv6, textual), empty when not resolvable.
    virtual std::vector<std::string> resolve(const std::string &host) = 0;
    // This machine's addresses, empty when unknown.
    virtual std::vector<std::string> my_addresses() = 0;
};

// "Now" as the client sees it: seconds since the epoch, and its time zone's
// offset from UTC at that moment (east positive).
struct Clock
{
    long long unix_seconds;
    int utc_offset_seconds;
};

class Engine // one script, many calls
{
public:
    // The most the interpreter's heap may hold; past it, the script fails
    // with an out-of-memory error rather than the process with the kernel's bound.
    static constexpr std::size_t HEAP_LIMIT = std::size_t{160} * 1024 * 1024;

    explicit Engine(Resolver &resolver);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    Engine(Engine &&) = delete;
    Engine &operator=(Engine &&) = delete;

    // "" when the script ran and defines FindProxyForURL, else why not (one
    // line). A script is loaded once; a second load is refused. The
    // script's top level may resolve names; its clock reads the epoch.
    std::string load(std::string_view script);

    struct Result
    {
        bool ok;
        std::string value; // the PAC string, or why it failed (one line)
    };
    Result find_proxy(const std::string &url, const std::string &host, Clock now);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace pac
