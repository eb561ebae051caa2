// Cost of the client's requests on loopback.
//
//   bench_requests [--requests N]
//
// The service runs in a child process, so CPU figures are the client's own
// (user + system time of this process, resolver threads included).
//  1. A ping by trusted-authority store: the system's bundle plus the throwaway CA,
//     the throwaway CA alone, and the big store parsed anew for every request;
//     read from a file (libcurl's cache), and built in as bytes (the client's
//     own store, parsed once).
//  2. connect and ping against the curl command-line tool doing the same
//     request to the same server in the same run.
//  3. A ping by host name form: an IP address, and "localhost", which goes
//     through the name resolver like a real service name.
//  4. A ping with the desktop's settings read and no proxy configured,
//     against the same ping with a proxy variable set, where they are not
//     read. The PAC evaluator's own CPU is its process's, counted apart.
//  5. The client's resident memory after pings routed by a proxy variable,
//     and then after pings routed by a PAC file (KDE's settings).
#include "bench_support.h"
#include "service_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

struct Figures
{
    double wall;
    double cpu;
};

Figures measure(int requests, const std::function<bool()> &request)
{
    std::vector<double> walls;
    std::vector<double> cpus;
    if (!request()) { // warm-up, and proof that it works at all
        std::fprintf(stderr, "the request failed\n");
        std::exit(1);
    }
    for (int i = 0; i < requests; ++i) {
        const double wall_start = wall_ms();
        const double cpu_start = process_cpu_ms();
        const bool ok = request();
        cpus.push_back(process_cpu_ms() - cpu_start);
        walls.push_back(wall_ms() - wall_start);
        if (!ok) {
            std::fprintf(stderr, "a request failed\n");
            std::exit(1);
        }
    }
    return {median(walls), median(cpus)};
}

// Wall and CPU time of one request by the client.
CommandCost sample(const std::function<bool()> &request)
{
    const double wall_start = wall_ms();
    const double cpu_start = process_cpu_ms();
    const bool ok = request();
    return {wall_ms() - wall_start, process_cpu_ms() - cpu_start, ok ? 0 : 1};
}

struct Samples
{
    std::vector<double> walls;
    std::vector<double> cpus;

    void add(const CommandCost &cost)
    {
        if (cost.status != 0) {
            std::fprintf(stderr, "a request failed (status %d)\n", cost.status);
            std::exit(1);
        }
        walls.push_back(cost.wall_ms);
        cpus.push_back(cost.cpu_ms);
    }
    Figures medians() const { return {median(walls), median(cpus)}; }
};

void print(const char *label, const Figures &f)
{
    std::printf("  %-44s wall %7.2f ms   cpu %7.2f ms\n", label, f.wall, f.cpu);
}

// The client's resident memory now, in KiB (VmRSS).
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// CPU time, in ms, that this process's children named `name` have used
// so far (nanosecond schedstat): the PAC evaluator's.
double children_cpu_ms(const QString &name)
{
    double total = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray fields = stat.readAll();
        const QByteArray comm =
            fields.mid(fields.indexOf('(') + 1, fields.lastIndexOf(')') - fields.indexOf('(') - 1);
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (after.size() < 2 || after.at(1).toLong() != QCoreApplication::applicationPid() ||
            !name.startsWith(QString::fromUtf8(comm))) {
            continue;
        }
        QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(entry));
        if (schedstat.open(QIODevice::ReadOnly)) {
            total += schedstat.readAll().split(' ').value(0).toDouble() / 1e6;
        }
    }
    return total;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int requests = option_value(argc, argv, "--requests", 200);

    TemporaryPki pki;
    ServerProcess server(pki);
    const std::string port = std::to_string(server.port());
    const QString ip_url = QString::fromStdString("https://127.0.0.1:" + port);
    const QString name_url = QString::fromStdString("https://localhost:" + port);
    const QString ca = QString::fromStdString(pki.ca_file());
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream combined;
    combined << system_bundle.rdbuf() << pki.authority().own().certificate_pem;
    const std::string big_store = pki.folder() + "/system-plus-test-ca.pem";
    write_file(big_store, combined.str(), false);
    int authorities = 0;
    for (size_t at = combined.str().find("BEGIN CERT"); at != std::string::npos;
         at = combined.str().find("BEGIN CERT", at + 1)) {
        ++authorities;
    }

    std::printf("requests on loopback: %d per figure, medians per request\n\n", requests);

    std::printf("1. ping by trust store\n");
    const ServiceEndpoint big{ip_url, QString::fromStdString(big_store)};
    ServiceProtocol big_link(big);
    ServiceProtocol small_link({ip_url, ca});
    const Figures a = measure(requests, [&] { return big_link.ping(id).is_accepted(); });
    const Figures b = measure(requests, [&] { return small_link.ping(id).is_accepted(); });
    const Figures c = measure(std::max(1, requests / 4), [&] {
        ServiceProtocol fresh(big);
        return fresh.ping(id).is_accepted();
    });
    char label[80];
    std::snprintf(label, sizeof label, "(a) %d authorities, loaded once", authorities);
    print(label, a);
    print("(b) the throwaway CA alone", b);
    std::snprintf(label, sizeof label, "(c) %d authorities, loaded per request", authorities);
    print(label, c);
    std::printf("  (a)/(b): cpu %.2f, wall %.2f (target <= 1.5)\n", a.cpu / b.cpu, a.wall / b.wall);
    // The same authorities built in, as a build with VELTRANE_CA_BUNDLE has them.
    ServiceProtocol big_built_in({ip_url, QString(), QByteArray::fromStdString(combined.str())});
    ServiceProtocol small_built_in(
        {ip_url, QString(), QByteArray::fromStdString(pki.authority().own().certificate_pem)});
    const Figures d = measure(requests, [&] { return big_built_in.ping(id).is_accepted(); });
    const Figures e = measure(requests, [&] { return small_built_in.ping(id).is_accepted(); });
    std::snprintf(label, sizeof label, "(d) %d authorities built in", authorities);
    print(label, d);
    print("(e) the throwaway CA alone, built in", e);
    std::printf("  (d)/(e): cpu %.2f, wall %.2f (target <= 1.5)\n\n", d.cpu / e.cpu,
                d.wall / e.wall);

    std::printf("2. the client against the curl tool, same requests, same server, taken in "
                "turn\n");
    ServiceProtocol link({ip_url, ca});
    const std::string body = "{\"client_id\":\"" + id.toStdString() + "\"}";
    const std::string base = ip_url.toStdString() + "/api/v1/client/";
    const std::vector<std::string> tool_connect_command = {
        "curl",        "-sS",       "--fail",
        "-o",          "/dev/null", "--cacert",
        pki.ca_file(), "-H",        "Content-Type: application/json",
        "--data",      body,        base + "connect"};
    const std::vector<std::string> tool_ping_command = {
        "curl",      "-sS",      "--fail",      "-o",
        "/dev/null", "--cacert", pki.ca_file(), base + "ping?client_id=" + id.toStdString()};
    // In turn, so that both see the same machine; the client's caches are then
    // as cold as they are between two real pings.
    Samples client_connect, tool_connect, client_ping, tool_ping;
    (void)link.ping(id);
    run_command(tool_ping_command);
    for (int i = 0; i < requests; ++i) {
        client_connect.add(sample([&] { return link.connect_client(id).is_accepted(); }));
        tool_connect.add(run_command(tool_connect_command));
        client_ping.add(sample([&] { return link.ping(id).is_accepted(); }));
        tool_ping.add(run_command(tool_ping_command));
    }
    const Figures cc = client_connect.medians(), tc = tool_connect.medians();
    const Figures cp = client_ping.medians(), tp = tool_ping.medians();
    print("client connect", cc);
    print("curl tool connect", tc);
    print("client ping", cp);
    print("curl tool ping", tp);
    std::printf("  client/curl: connect wall %.2f cpu %.2f; ping wall %.2f cpu %.2f (target "
                "<= 0.25)\n\n",
                cc.wall / tc.wall, cc.cpu / tc.cpu, cp.wall / tp.wall, cp.cpu / tp.cpu);

    std::printf("3. ping by host name form\n");
    ServiceProtocol by_name({name_url, ca});
    print("https://127.0.0.1:port", measure(requests, [&] { return link.ping(id).is_accepted(); }));
    print("https://localhost:port (name resolved)",
          measure(requests, [&] { return by_name.ping(id).is_accepted(); }));
    std::printf("\n");

    std::printf("4. ping with the desktop's settings read, no proxy configured, taken in turn\n");
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy",
                             "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
        qunsetenv(name);
    }
    ServiceProtocol consulted({ip_url, ca});
    ServiceProtocol not_asked({ip_url, ca});
    Samples with_settings, without_settings;
    const double helper_cpu_before = children_cpu_ms(QStringLiteral("veltrane-pac-evaluator"));
    (void)consulted.ping(id); // a first request, as before
    for (int i = 0; i < requests; ++i) {
        with_settings.add(sample([&] { return consulted.ping(id).is_accepted(); }));
        // A proxy variable, so the settings are not read; no_proxy goes past it.
        qputenv("https_proxy", "http://127.0.0.1:9");
        qputenv("no_proxy", "*");
        without_settings.add(sample([&] { return not_asked.ping(id).is_accepted(); }));
        qunsetenv("https_proxy");
        qunsetenv("no_proxy");
    }
    const double helper_cpu =
        children_cpu_ms(QStringLiteral("veltrane-pac-evaluator")) - helper_cpu_before;
    const Figures wl = with_settings.medians(), wo = without_settings.medians();
    print("settings read (no proxy: direct)", wl);
    print("settings not read (a proxy variable, no_proxy=*)", wo);
    std::printf("  consulted/not asked: cpu %.2f, wall %.2f\n", wl.cpu / wo.cpu, wl.wall / wo.wall);
    std::printf("  consulted - not asked: client cpu %+.3f ms per ping (target <= 0.30)\n",
                wl.cpu - wo.cpu);
    std::printf("  the lookup helper's own cpu: %.3f ms per lookup (its process)\n\n",
                helper_cpu / requests);

    std::printf("5. resident memory, 6 pings routed by a proxy variable, then 6 by a PAC file\n");
    LoopbackHttpsServer::Options plain;
    plain.transport = LoopbackHttpsServer::Transport::Plain;
    LoopbackHttpsServer pac_server(plain);
    Reply pac =
        Reply::with_status(200, "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
    pac.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    pac_server.set_reply("/proxy.pac", pac);
    const QTemporaryDir config;
    QFile kioslaverc(config.filePath(QStringLiteral("kioslaverc")));
    if (!kioslaverc.open(QIODevice::WriteOnly)) {
        return 1;
    }
    kioslaverc.write(QStringLiteral("[Proxy Settings]\nProxyType=2\n"
                                    "Proxy Config Script=http://127.0.0.1:%1/proxy.pac\n")
                         .arg(pac_server.port())
                         .toUtf8());
    kioslaverc.close();
    ServiceProtocol routed({ip_url, ca});
    qputenv("https_proxy", "http://127.0.0.1:9");
    qputenv("no_proxy", "*");
    int accepted = 0;
    for (int i = 0; i < 6; ++i) {
        accepted += routed.ping(id).is_accepted() ? 1 : 0;
    }
    const long by_variable = resident_kib();
    qunsetenv("https_proxy");
    qunsetenv("no_proxy");
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("KDE_FULL_SESSION", "true");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    for (int i = 0; i < 6; ++i) {
        accepted += routed.ping(id).is_accepted() ? 1 : 0;
    }
    const long by_pac = resident_kib();
    std::printf("  %d of 12 pings accepted; the PAC file was fetched %ld time(s)\n", accepted,
                pac_server.served_requests());
    std::printf("  VmRSS: %.1f MiB by variable, %.1f MiB after PAC: %+.2f MiB (target <= 1.00)\n",
                static_cast<double>(by_variable) / 1024.0, static_cast<double>(by_pac) / 1024.0,
                static_cast<double>(by_pac - by_variable) / 1024.0);
    return 0;
}
