#pragma once

#include "certificates.h"
#include "https_server.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The loopback server in a child process, so that the client's CPU figures
// (getrusage of this process) hold the client's work alone. Listens on
// 127.0.0.1 and ::1, on the same port.
class ServerProcess
{
public:
    ServerProcess(const TemporaryPki &pki, int port = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int port() const { return listen_port; }

private:
    pid_t pid = -1;
    int listen_port = 0;
};

double process_cpu_ms(); // user + system time of this process so far
double wall_ms();        // a monotonic clock
double median(std::vector<double> values);

// Runs a command to its end; gives its wall time and the CPU time it used.
struct CommandCost
{
    double wall_ms;
    double cpu_ms;
    int status;
};
CommandCost run_command(const std::vector<std::string> &argv);

int option_value(int argc, char *argv[], const char *name, int fallback);
