// What the proxy lookup helper costs: starting one and its first lookup
// (posix_spawn, libproxy's plugins, the helper's own set-up), and a lookup
// through a running helper (a line each way). No desktop and no proxy
// variables: libproxy answers direct://. Medians of wall time, and the
// helper's own CPU from its /proc/PID/schedstat.
//   bench_proxy_helper [--starts N] [--lookups N]
#include "bench_support.h"
#include "proxy_lookup.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const std::string REQUEST_URL = "https://127.0.0.1:9/api/v1/client/ping";

// The CPU time that process `pid` has used so far, in ms.
double helper_cpu_ms(long pid)
{
    QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!schedstat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return schedstat.readAll().split(' ').value(0).toDouble() / 1e6;
}

ProxyLookup::Clock::time_point soon()
{
    return ProxyLookup::Clock::now() + std::chrono::seconds(10);
}

} // namespace

int main(int argc, char *argv[])
{
    const int starts = option_value(argc, argv, "--starts", 40);
    const int lookups = option_value(argc, argv, "--lookups", 400);
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "XDG_CURRENT_DESKTOP",
                             "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
        unsetenv(name);
    }
    const QTemporaryDir home;
    setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    setenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()).constData(), 1);

    std::vector<double> start_wall;
    std::vector<double> start_cpu;
    for (int i = 0; i < starts; ++i) {
        ProxyLookup lookup;
        const double begin = wall_ms();
        const ProxyRoute route = lookup.route_for(REQUEST_URL, soon());
        start_wall.push_back(wall_ms() - begin);
        start_cpu.push_back(helper_cpu_ms(lookup.helper_process()));
        if (route.has_failed()) {
            std::fprintf(stderr, "%s\n", route.description().toUtf8().constData());
            return 1;
        }
    }

    ProxyLookup lookup;
    (void)lookup.route_for(REQUEST_URL, soon()); // started
    const long helper = lookup.helper_process();
    const double cpu_before = helper_cpu_ms(helper);
    std::vector<double> lookup_wall;
    for (int i = 0; i < lookups; ++i) {
        const double begin = wall_ms();
        const ProxyRoute route = lookup.route_for(REQUEST_URL, soon());
        lookup_wall.push_back(wall_ms() - begin);
        if (route.has_failed() || lookup.helper_process() != helper) {
            std::fprintf(stderr, "lookup %d failed\n", i);
            return 1;
        }
    }
    const double lookup_cpu = (helper_cpu_ms(helper) - cpu_before) / lookups;

    std::printf("helper start and first lookup: %.3f ms wall (median of %d), "
                "helper's CPU %.3f ms\n",
                median(start_wall), starts, median(start_cpu));
    std::printf("lookup through a running helper: %.3f ms wall (median of %d), "
                "helper's CPU %.3f ms\n",
                median(lookup_wall), lookups, lookup_cpu);
    return 0;
}
