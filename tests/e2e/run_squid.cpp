// Runs a squid for an end-to-end script until SIGTERM or SIGINT:
//   run_squid
// prints "port N" and "access_log PATH" once squid listens, then waits; on
// either signal it stops squid and removes squid's folder.
#include "squid_proxy.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int /*signal*/)
{
    stop_requested = 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // A handler, not a blocked mask: squid would inherit the mask.
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const QCoreApplication application(argc, argv);
    try {
        const SquidProxy proxy(SquidProxy::Mode::Open);
        std::printf("port %d\naccess_log %s\n", proxy.port(),
                    proxy.access_log().toLocal8Bit().constData());
        std::fflush(stdout);
        // Blocked only while checking the flag, so no signal slips in between.
        sigset_t stop_signals;
        sigset_t previous;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        sigprocmask(SIG_BLOCK, &stop_signals, &previous);
        while (stop_requested == 0) {
            sigsuspend(&previous);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "run_squid: %s\n", error.what());
        return 1;
    }
    return 0;
}
