// Many requests through one service link in one process: open file
// descriptors must come back to where they started and resident memory must
// stay flat after warm-up. Under the sanitizer build, LeakSanitizer checks
// the run at exit.
//
//   bench_soak [--requests N]     (default 10000)
#include "bench_support.h"
#include "service_protocol.h"

#include <QCoreApplication>
#include <QUuid>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif

namespace {

int open_descriptors()
{
    int count = 0;
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(fds)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    return count - 1; // the directory stream's own descriptor
}

double resident_mib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident * ::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int requests = option_value(argc, argv, "--requests", 10000);
    const int warm_up = std::min(500, requests / 10);

    TemporaryPki pki;
    ServerProcess server(pki);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const ServiceEndpoint endpoint{
        QString::fromStdString("https://127.0.0.1:" + std::to_string(server.port())),
        QString::fromStdString(pki.ca_file())};
    // One request on a link of its own first: what libraries open once for the
    // process is not the soak's (GIO keeps descriptors open from its first
    // settings read on).
    const bool first_accepted = ServiceProtocol(endpoint).ping(id).is_accepted();
    const int descriptors_before = open_descriptors();
    double resident_after_warm_up = 0;
    double resident_peak = 0;
    int failures = first_accepted ? 0 : 1;
    const double start = wall_ms();
    {
        ServiceProtocol link(endpoint);
        for (int i = 0; i < requests; ++i) {
            const bool ok = (i % 2 == 0 ? link.ping(id) : link.connect_client(id)).is_accepted();
            failures += ok ? 0 : 1;
            if (i + 1 == warm_up) {
                resident_after_warm_up = resident_mib();
            }
            if (i >= warm_up && i % 250 == 0) {
                resident_peak = std::max(resident_peak, resident_mib());
            }
        }
        resident_peak = std::max(resident_peak, resident_mib());
    }
    const int descriptors_after = open_descriptors();
    const double growth = resident_peak - resident_after_warm_up;

    std::printf("soak: %d requests in %.1f s, %d failed\n", requests, (wall_ms() - start) / 1e3,
                failures);
    std::printf("  open descriptors: %d before, %d after\n", descriptors_before, descriptors_after);
    std::printf("  resident memory: %.1f MiB after %d warm-up requests, peak %.1f MiB after (%+.2f "
                "MiB)\n",
                resident_after_warm_up, warm_up, resident_peak, growth);
    bool ok = failures == 0 && descriptors_after == descriptors_before;
    if (UNDER_ASAN) {
        std::printf(
            "  (memory growth not judged under AddressSanitizer, whose quarantine grows)\n");
    } else {
        ok = ok && growth < 1.0;
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
