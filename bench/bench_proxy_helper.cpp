// What the proxy lookup helper (the PAC evaluator) costs, for a small PAC
// script and a 500 KiB one of the kind large networks use (many shExpMatch,
// isInNet and dnsDomainIs rules): starting one and its first answer
// (posix_spawn, its confinement, the interpreter taking the script), a
// lookup through a running evaluator, and the evaluator's memory. A KDE
// session whose settings name the script as a file; no proxy variables.
// Medians of wall time, the evaluator's own CPU from its /proc/PID/schedstat
// and its resident memory from /proc/PID/status.
//   bench_proxy_helper [--starts N] [--lookups N]
#include "bench_support.h"
#include "proxy_lookup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// The resident memory of process `pid` in MiB.
double resident_mib(long pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
        }
    }
    return 0;
}

ProxyLookup::Clock::time_point soon()
{
    return ProxyLookup::Clock::now() + std::chrono::seconds(10);
}

std::string small_script()
{
    return "function FindProxyForURL(url, host) {\n"
           "  if (isPlainHostName(host) || dnsDomainIs(host, \".corp.example\")) return "
           "\"DIRECT\";\n"
           "  return \"DIRECT\";\n"
           "}\n";
}

// About 500 KiB of rules, none of which matches the service, so that every
// lookup runs through them all; no rule asks for a name lookup.
std::string large_script()
{
    std::string script = "function FindProxyForURL(url, host) {\n";
    for (int rule = 0; script.size() < 500 * 1024; ++rule) {
        const std::string n = std::to_string(rule);
        script += "  if (shExpMatch(host, \"*.site" + n + ".example\")) return \"PROXY p" + n +
                  ".example:3128\";\n";
        script += "  if (dnsDomainIs(host, \".dept" + n + ".example\")) return \"DIRECT\";\n";
        script += "  if (isInNet(host, \"10." + std::to_string(rule % 250) + "." +
                  std::to_string((rule / 250) % 250) +
                  ".0\", \"255.255.255.0\")) return \"DIRECT\";\n";
    }
    return script + "  return \"DIRECT\";\n}\n";
}

// Runs the measures with `script` as the session's PAC file; false on a failure.
bool measure(const char *name, const std::string &script, const QTemporaryDir &home, int starts,
             int lookups)
{
    QFile pac(home.filePath(QStringLiteral("proxy.pac")));
    if (!pac.open(QIODevice::WriteOnly) ||
        pac.write(script.data(), static_cast<qint64>(script.size())) !=
            static_cast<qint64>(script.size())) {
        return false;
    }
    pac.close();

    std::vector<double> start_wall;
    std::vector<double> start_cpu;
    std::vector<double> memory;
    for (int i = 0; i < starts; ++i) {
        ProxyLookup lookup;
        const double begin = wall_ms();
        const ProxyRoute route = lookup.route_for(REQUEST_URL, soon());
        start_wall.push_back(wall_ms() - begin);
        start_cpu.push_back(helper_cpu_ms(lookup.helper_process()));
        memory.push_back(resident_mib(lookup.helper_process()));
        if (route.has_failed() || lookup.helper_process() == 0) {
            std::fprintf(stderr, "%s\n", route.description().toUtf8().constData());
            return false;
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
            return false;
        }
    }
    const double lookup_cpu = (helper_cpu_ms(helper) - cpu_before) / lookups;

    std::printf("%s script (%zu KiB):\n", name, script.size() / 1024);
    std::printf("  evaluator start and first answer: %.3f ms wall (median of %d), "
                "evaluator's CPU %.3f ms, resident %.1f MiB\n",
                median(start_wall), starts, median(start_cpu), median(memory));
    std::printf("  lookup through a running evaluator: %.3f ms wall (median of %d), "
                "evaluator's CPU %.3f ms, resident %.1f MiB after\n",
                median(lookup_wall), lookups, lookup_cpu, resident_mib(helper));
    return true;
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
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    QFile kioslaverc(home.filePath(QStringLiteral("kioslaverc")));
    if (!kioslaverc.open(QIODevice::WriteOnly)) {
        return 1;
    }
    kioslaverc.write(
        QStringLiteral("[Proxy Settings]\nProxyType=2\nProxy Config Script=file://%1\n")
            .arg(home.filePath(QStringLiteral("proxy.pac")))
            .toUtf8());
    kioslaverc.close();
    // Each kind in one run, side by side.
    if (!measure("small", small_script(), home, starts, lookups) ||
        !measure("large", large_script(), home, starts, std::max(1, lookups / 10))) {
        return 1;
    }
    return 0;
}
