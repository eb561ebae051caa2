/*
 * Opens the service's loopback listeners and builds the handler that answers and logs their
 * requests. The handler asks the registry for an answer, writes its log lines under the shared
 * `output` mutex, then replies with the bare status. The listeners are all constructed before the
 * handler is set on them.
 */
#include "service_listeners.h"

#include <ctime>
#include <exception>

namespace {

// What a local client sent, made safe to print on a terminal.
std::string printable(const std::string &text)
{
    std::string shown = text.substr(0, 200);
    for (char &c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            c = '?';
        }
    }
    return shown;
}

} // namespace

std::string service_timestamp()
{
    char text[32];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void print_client_count(const ClientRegistry &registry, std::FILE *log)
{
    std::fprintf(log, "%s clients connected: %zu\n", service_timestamp().c_str(),
                 registry.connected());
}

LoopbackHttpsServer::Handler service_handler(ClientRegistry &registry, std::mutex &output,
                                             std::FILE *log)
{
    // `registry` and `output` are held by reference and `log` as a bare pointer, so all three must
    // outlive the handler.
    return [&registry, &output, log](const RecordedRequest &request) {
        const ClientRegistry::Answer answer =
            registry.handle(request, ClientRegistry::Clock::now());
        // Taken only after the registry has answered, so the count printed below may already
        // include another request's change.
        std::lock_guard<std::mutex> lock(output);
        std::fprintf(log, "%s %s %s %s %d\n", service_timestamp().c_str(),
                     printable(request.method).c_str(), printable(request.path).c_str(),
                     answer.client_id.empty() ? "-" : answer.client_id.c_str(), answer.status);
        if (answer.count_changed) {
            print_client_count(registry, log);
        }
        return Reply::with_status(answer.status);
    };
}

ServiceListeners start_listeners(const ServiceState &state, int port,
                                 const LoopbackHttpsServer::Handler &handler)
{
    LoopbackHttpsServer::Options options;
    options.certificate_file = state.server.certificate_file;
    options.key_file = state.server.key_file;
    options.port = port;
    options.keep_requests = 0;

    ServiceListeners listeners;
    listeners.servers.push_back(std::make_unique<LoopbackHttpsServer>(options));
    // With `port` 0 the first listener's actual port, say 40123, is read back here for the second
    // to share.
    options.port = listeners.servers.front()->port();
    options.ipv6 = true;
    try {
        listeners.servers.push_back(std::make_unique<LoopbackHttpsServer>(options));
    } catch (const std::exception &error) {
        listeners.ipv6_unavailable = error.what();
    }
    for (auto &server : listeners.servers) {
        server->set_handler(handler);
    }
    return listeners;
}
