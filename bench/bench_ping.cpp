// Cost of one ping on loopback, by trusted-authority store.
//
//   bench_ping [--requests N]
//
// Prints the median wall and CPU time of the client's thread per ping with
// (a) the system's bundle plus the test CA, (b) the test CA alone, and
// (c) as (a) but with a new service link, and so a freshly parsed store,
// for every request.
#include "https_test_server.h"
#include "service_protocol.h"
#include "test_certificates.h"

#include <QCoreApplication>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Counts the calling thread only, so work done on other threads of this process is left out of the
// figure.
double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double wall_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Works on a copy and takes the upper middle value of an even count. It needs at least one value,
// so the request counts are kept at 1 or more.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures
{
    double wall;
    double cpu;
};

// Times the same ping repeatedly against one endpoint and returns the medians of wall and CPU time
// separately, so the two may come from different requests. A failed ping ends the program instead
// of entering the figures.
Figures measure(const ServiceEndpoint &endpoint, int requests, bool fresh_link_each_time)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::vector<double> walls;
    std::vector<double> cpus;
    ServiceProtocol shared(endpoint);
    if (!shared.ping(id).is_accepted()) { // warm-up, and a check that it works at all
        std::fprintf(stderr, "ping failed\n");
        std::exit(1);
    }
    for (int i = 0; i < requests; ++i) {
        // The wall clock is read first here and last below, so the CPU interval lies inside the
        // wall interval.
        const double wall_start = wall_ms();
        const double cpu_start = thread_cpu_ms();
        bool accepted = false;
        if (fresh_link_each_time) {
            // The link is built and destroyed inside this block, so the timing covers its set-up
            // and tear-down as well as the ping.
            ServiceProtocol fresh(endpoint);
            accepted = fresh.ping(id).is_accepted();
        } else {
            accepted = shared.ping(id).is_accepted();
        }
        cpus.push_back(thread_cpu_ms() - cpu_start);
        walls.push_back(wall_ms() - wall_start);
        if (!accepted) {
            std::fprintf(stderr, "ping failed\n");
            std::exit(1);
        }
    }
    return {median(walls), median(cpus)};
}

// Counts the opening markers only, so each PEM block counts once; the search resumes one character
// after the last match.
int count_certificates(const std::string &pem)
{
    int count = 0;
    for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int requests = 200;
    // Stops before the last argument, so an option without a value is ignored. If the option is
    // repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0) {
            requests = std::max(1, std::atoi(argv[i + 1]));
        }
    }

    // Declared before the server, which uses its certificate files, and therefore destroyed after
    // it.
    TestPki pki;
    HttpsTestServer::Options options;
    options.certificate_file = pki.loopback().certificate_file;
    options.key_file = pki.loopback().key_file;
    HttpsTestServer server(options);

    std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream combined;
    // The test authority is added to the system's bundle so that the large store can also verify
    // the loopback server.
    combined << system_bundle.rdbuf() << pki.authority().own().certificate_pem;
    const std::string large_store = pki.folder() + "/system-plus-test-ca.pem";
    write_file(large_store, combined.str(), false);

    const QString url = QString::fromStdString(server.base_url());
    const ServiceEndpoint large{url, QString::fromStdString(large_store)};
    const ServiceEndpoint small{url, QString::fromStdString(pki.ca_file())};

    const Figures a = measure(large, requests, false);
    const Figures b = measure(small, requests, false);
    // Makes a quarter of the requests, 50 for the default 200, and at least one so that the median
    // has a value.
    const Figures c = measure(large, std::max(1, requests / 4), true);

    std::printf("ping on loopback, %d requests, medians per request\n", requests);
    std::printf("  (a) %3d authorities, store kept        wall %7.2f ms  cpu %7.2f ms\n",
                count_certificates(combined.str()), a.wall, a.cpu);
    std::printf("  (b) %3d authority,   store kept        wall %7.2f ms  cpu %7.2f ms\n", 1, b.wall,
                b.cpu);
    std::printf("  (c) %3d authorities, store per request wall %7.2f ms  cpu %7.2f ms\n",
                count_certificates(combined.str()), c.wall, c.cpu);
    // With 3.0 ms for (a) and 2.5 ms for (b) the ratio is 1.20 and the target is met. The verdict
    // is only printed; the exit status stays 0 either way.
    const double ratio = a.cpu / b.cpu;
    std::printf("  cpu (a)/(b) = %.2f (target <= 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "MISSED");
    std::printf("  wall (a)/(b) = %.2f\n", a.wall / b.wall);
    return 0;
}
