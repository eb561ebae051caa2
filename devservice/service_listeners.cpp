#include "service_listeners.h"

#include <exception>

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
