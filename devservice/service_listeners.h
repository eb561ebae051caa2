#pragma once

#include "https_server.h"
#include "state_folder.h"

#include <memory>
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
