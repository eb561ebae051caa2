// veltrane-devservice: a local stand-in for the Veltrane service, for trying
// the client on one machine. Loopback only; not for production.
#include "client_registry.h"
#include "service_listeners.h"
#include "state_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

constexpr int DEFAULT_PORT = 8443;

// Beside the executable, in the build tree, never in the sources.
std::string default_state_dir()
{
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        // Without the executable's path the folder is relative to the current directory.
        return "devservice-state";
    }
    const std::string executable(path, static_cast<size_t>(length));
    return executable.substr(0, executable.rfind('/')) + "/devservice-state";
}

// Returns the given status so that main can print and leave in one statement: 0 on stdout for
// help, 2 on stderr for a bad command line.
int usage(FILE *to, int status)
{
    std::fprintf(to,
                 "usage: veltrane-devservice [--port N] [--state-dir DIR] [--prepare-only]\n"
                 "A local stand-in for the Veltrane service, for development: it registers\n"
                 "client IDs, answers their pings, and drops a client whose pings stop for\n"
                 "15 s (a client sends nothing when its window closes). It prints every\n"
                 "request and how many clients are connected.\n"
                 "  --port N         port on 127.0.0.1 and ::1 (default %d)\n"
                 "  --state-dir DIR  where the development CA and the server certificate\n"
                 "                   are kept (default %s)\n"
                 "  --prepare-only   make the CA and the server certificate, then exit\n"
                 "More in docs/development-service.md.\n",
                 DEFAULT_PORT, default_state_dir().c_str());
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    int port = DEFAULT_PORT;
    std::string state_dir = default_state_dir();
    bool prepare_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return usage(stdout, 0);
        }
        if (arg == "--prepare-only") {
            prepare_only = true;
            continue;
        }
        // The options that stand alone are handled above; whatever is left needs a value after it.
        if (i + 1 >= argc) {
            return usage(stderr, 2);
        }
        if (arg == "--port") {
            char *end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // 80x leaves end at the x and is refused; an empty value parses as 0 and fails the
            // range check, as does a number too big for long, which strtol clamps.
            if (*end != '\0' || value < 1 || value > 65535) {
                return usage(stderr, 2);
            }
            port = static_cast<int>(value);
        } else if (arg == "--state-dir") {
            state_dir = argv[++i];
        } else {
            return usage(stderr, 2);
        }
    }
    // Line buffering makes each line appear at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Signals are taken by the main loop below, never by a server thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask, so this must come before start_listeners(). A signal that
    // arrives during preparation stays pending until sigtimedwait() takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        const ServiceState state = prepare_state(state_dir);
        std::fputs(state.report.c_str(), stdout);
        if (prepare_only) {
            std::printf("CA %s\n", state.ca_file.c_str());
            return 0;
        }

        // Locals are destroyed in reverse order, so the listeners go before the registry and the
        // mutex that their handler was given.
        ClientRegistry registry;
        std::mutex output;
        const ServiceListeners listeners =
            start_listeners(state, port, service_handler(registry, output, stdout));
        if (!listeners.ipv6_unavailable.empty()) {
            std::printf("IPv6 loopback not available (%s); serving 127.0.0.1 only\n",
                        listeners.ipv6_unavailable.c_str());
        }
        std::printf("listening on https://localhost:%d (loopback only), CA %s\n", port,
                    state.ca_file.c_str());

        for (;;) {
            const timespec one_second{1, 0};
            // A timeout returns -1 and falls through to the sweep, so silent clients are looked
            // for about once a second. One silent for 14.5 s at one sweep stays, and is dropped at
            // the next, at about 15.5 s.
            const int signal = sigtimedwait(&stop_signals, nullptr, &one_second);
            if (signal == SIGINT || signal == SIGTERM) {
                break;
            }
            const int dropped = registry.drop_silent(ClientRegistry::Clock::now());
            if (dropped > 0) {
                // The mutex is the one given to the request handler, and holding it for both
                // prints keeps the drop line and the count together. drop_silent() has already
                // released the registry's own lock.
                std::lock_guard<std::mutex> lock(output);
                std::printf("%s dropped %d client(s) silent for 15 s\n",
                            service_timestamp().c_str(), dropped);
                print_client_count(registry, stdout);
            }
        }
        std::printf("stopping\n");
    } catch (const std::exception &error) {
        // Exceptions from preparing the state or starting the listeners end here with status 1,
        // distinct from the 2 of a usage error.
        std::fprintf(stderr, "veltrane-devservice: %s\n", error.what());
        return 1;
    }
    return 0;
}
