// The client's PAC evaluator: runs a PAC script's FindProxyForURL in a
// process of its own, which can do nothing but compute and answer on its
// two pipes (confinement.h), and which the client kills when an answer runs
// past its request's deadline. Started by the client only (its one
// argument is the client's process id), with an empty environment, its
// pipes as stdin and stdout and /dev/null as stderr. It speaks
// pac_evaluator_protocol.h and ends when its input closes.
#include "pac_evaluator/confinement.h"
#include "pac_evaluator/pac_engine.h"
#include "pac_evaluator_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace protocol = pac_evaluator_protocol;

namespace {

// Ends the process now: no destructor, no buffer left to flush.
[[noreturn]] void end(int status)
{
    _exit(status);
}

void send(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            end(1); // the client is gone
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The client's side of the pipe, read with read(2) into a buffer of its own.
class Input
{
public:
    // The next line without its "\n"; ends the process when the input
    // closes, and answers and ends it when a line runs past LINE_LIMIT.
    std::string line()
    {
        while (true) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            if (buffer_.size() >= protocol::LINE_LIMIT) {
                send(protocol::line("error", {"a request line is too long"}));
                end(1);
            }
            fill();
        }
    }

    // Exactly `size` bytes; ends the process when the input closes first.
    std::string bytes(std::size_t size)
    {
        while (buffer_.size() < size) {
            fill();
        }
        std::string text = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return text;
    }

    // Reads and drops `size` bytes, a chunk at a time.
    void skip(std::size_t size)
    {
        while (size > 0) {
            if (buffer_.empty()) {
                fill();
            }
            const std::size_t dropped = std::min(size, buffer_.size());
            buffer_.erase(0, dropped);
            size -= dropped;
        }
    }

private:
    void fill()
    {
        constexpr std::size_t CHUNK = std::size_t{64} * 1024;
        const std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + CHUNK);
        ssize_t got = -1;
        do {
            got = read(STDIN_FILENO, buffer_.data() + old_size, CHUNK);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            end(0); // the client closed its end, or is gone
        }
        buffer_.resize(old_size + static_cast<std::size_t>(got));
    }

    std::string buffer_;
};

// Names and this machine's addresses, asked of the client over the pipe.
class PipeResolver : public pac::Resolver
{
public:
    explicit PipeResolver(Input &input) : input_(input) {}

    std::vector<std::string> resolve(const std::string &host) override
    {
        send(protocol::line("resolve", {host}));
        return answer();
    }

    std::vector<std::string> my_addresses() override
    {
        send(protocol::line("my-address"));
        return answer();
    }

private:
    // Anything but an addresses line is the client's fault: no answer can
    // be trusted after it.
    std::vector<std::string> answer()
    {
        const auto message = protocol::parse_line(input_.line());
        if (!message || message->word != "addresses") {
            send(protocol::line("error", {"expected an addresses line"}));
            end(1);
        }
        return message->fields;
    }

    Input &input_;
};

void answer(const pac::Engine::Result &result)
{
    std::string text =
        result.ok ? protocol::line("ok", {result.value}) : protocol::line("error", {result.value});
    if (text.size() > protocol::LINE_LIMIT) {
        text = protocol::line("error", {"the script's answer is too long"});
    }
    send(text);
}

// One request; false when the input can't be followed any more.
void serve(Input &input, pac::Engine &engine, bool &loaded, const std::string &request)
{
    const auto message = protocol::parse_line(request);
    if (!message) {
        send(protocol::line("error", {"a request field is not escaped"}));
        return;
    }
    const std::vector<std::string> &fields = message->fields;
    if (message->word == "script") {
        const auto size = fields.size() == 1 ? protocol::parse_integer(fields[0]) : std::nullopt;
        if (!size || *size < 0) {
            // The script's bytes follow, but how many is unknown.
            send(protocol::line("error", {"a script request without its size"}));
            end(1);
        }
        const auto length = static_cast<std::size_t>(*size);
        if (length > protocol::SCRIPT_LIMIT) {
            send(protocol::line("error", {"the script is larger than 1 MiB"}));
            input.skip(length);
            return;
        }
        if (loaded) {
            input.skip(length);
            send(protocol::line("error", {"a script is loaded already"}));
            return;
        }
        loaded = true;
        const std::string why = engine.load(input.bytes(length));
        send(why.empty() ? protocol::line("ok") : protocol::line("error", {why}));
        return;
    }
    if (message->word == "find") {
        const auto seconds = fields.size() == 4 ? protocol::parse_integer(fields[0]) : std::nullopt;
        const auto offset = fields.size() == 4 ? protocol::parse_integer(fields[1]) : std::nullopt;
        constexpr long long LARGEST_OFFSET = 24LL * 3600;
        if (!seconds || !offset || *offset < -LARGEST_OFFSET || *offset > LARGEST_OFFSET) {
            send(protocol::line("error", {"a find request is malformed"}));
            return;
        }
        answer(engine.find_proxy(fields[2], fields[3],
                                 pac::Clock{*seconds, static_cast<int>(*offset)}));
        return;
    }
    send(protocol::line("error", {"an unknown request"}));
}

} // namespace

int main(int argc, char *argv[])
{
    // Ends with the client, even in the middle of a script. The client may
    // have ended before this: then the parent is another process.
    const long parent = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (!pac_confinement::tie_to_parent(parent)) {
        constexpr std::string_view message =
            "veltrane-pac-evaluator: started by veltrane-client only\n";
        [[maybe_unused]] const ssize_t written =
            write(STDERR_FILENO, message.data(), message.size());
        return 2;
    }
    // Before the first byte from the client: silent where the kernel lacks
    // a layer, as the others hold all the same.
    pac_confinement::confine();

    Input input;
    PipeResolver resolver(input);
    pac::Engine engine(resolver);
    bool loaded = false;
    while (true) {
        serve(input, engine, loaded, input.line());
    }
}
