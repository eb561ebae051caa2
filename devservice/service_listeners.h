#pragma once

#include "client_registry.h"
#include "https_server.h"
#include "state_folder.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The service's listeners on one port: 127.0.0.1, and ::1 where the machine
// has it. They keep no record of the requests they serve, so the service's
// memory stays flat however long it runs.
struct ServiceListeners
{
    std::vector<std::unique_ptr<LoopbackHttpsServer>> servers;
    std::string ipv6_unavailable; // why ::1 is not served; empty when it is
};

// Port 0 takes any free port (the same one for both). Throws when 127.0.0.1
// can't be served.
ServiceListeners start_listeners(const ServiceState &state, int port,
                                 const LoopbackHttpsServer::Handler &handler);

// The service's answers: the registry's status for each request, printed on
// `log` with the number of clients whenever it changes. `output` keeps each
// request's lines together with the service's other lines.
LoopbackHttpsServer::Handler service_handler(ClientRegistry &registry, std::mutex &output,
                                             std::FILE *log);
// Prints how many clients are connected; call with `output` held.
void print_client_count(const ClientRegistry &registry, std::FILE *log);
// The time now, as the service prints it (UTC, to the second).
std::string service_timestamp();
