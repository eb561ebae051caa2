// The development service over a long session: one client connects and then
// pings back to back; the service's resident memory is sampled as it goes.
// It must stay flat after warm-up, however many requests the service served.
// Loopback only; the service runs as its own process, with a state folder
// that is removed at the end.
//
//   bench_devservice SERVICE [--pings N] [--seconds S]
//     SERVICE  the veltrane-devservice executable
//     N        pings after the connect (default 40000)
//     S        stop after S seconds even if fewer pings were sent (default 900)
#include "bench_support.h"
#include "service_protocol.h"

#include <QCoreApplication>
#include <QUuid>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SAMPLE_EVERY = 1000;

struct ServiceSample
{
    double resident_mib = 0;
    double cpu_ms = 0;
};

// Resident memory and CPU time of another process, from /proc.
ServiceSample sample(pid_t pid)
{
    ServiceSample result;
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    result.resident_mib =
        static_cast<double>(resident * ::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // Fields after the command name, which ends with the last ')': utime and stime are 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stol(field);
        }
    }
    result.cpu_ms = static_cast<double>(ticks) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return result;
}

// A port that was free on 127.0.0.1 a moment ago.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The service as a child process, stopped and its state folder removed on destruction.
class ServiceUnderTest
{
public:
    ServiceUnderTest(const std::string &executable, int port)
    {
        std::string pattern = "/tmp/veltrane-bench-devservice-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        folder = pattern;
        const std::string log = folder + "/service.log";
        const std::string state = folder + "/state";
        const std::string port_text = std::to_string(port);
        pid = ::fork();
        if (pid == 0) {
            // Every request is one line of output, as on a terminal.
            std::FILE *out = std::freopen(log.c_str(), "w", stdout);
            if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
                std::_Exit(127);
            }
            ::execl(executable.c_str(), executable.c_str(), "--port", port_text.c_str(),
                    "--state-dir", state.c_str(), static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        // Up to 20 s for the first start, which makes the CA and the certificate.
        for (int i = 0; i < 200 && pid > 0; ++i) {
            if (text_of(log).find("listening on") != std::string::npos) {
                ca = state + "/ca.pem";
                return;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            ::usleep(100 * 1000);
        }
        const std::string output = text_of(log);
        stop();
        throw std::runtime_error("the development service did not start: " + output);
    }
    ~ServiceUnderTest() { stop(); }
    ServiceUnderTest(const ServiceUnderTest &) = delete;
    ServiceUnderTest &operator=(const ServiceUnderTest &) = delete;

    pid_t process() const { return pid; }
    const std::string &ca_file() const { return ca; }

private:
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // It stops within a second or two; a service that hangs is killed.
            int waited = 0;
            while (::waitpid(pid, nullptr, WNOHANG) == 0 && waited < 100) {
                ::usleep(100 * 1000);
                ++waited;
            }
            if (waited == 100) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            folder.clear();
        }
    }

    pid_t pid = -1;
    std::string folder;
    std::string ca;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: bench_devservice SERVICE [--pings N] [--seconds S]\n");
        return 2;
    }
    const int pings = option_value(argc, argv, "--pings", 40000);
    const int seconds = option_value(argc, argv, "--seconds", 900);
    const int warm_up = std::min(SAMPLE_EVERY, pings / 10);

    try {
        const int port = free_port();
        const ServiceUnderTest service(argv[1], port);
        const ServiceSample at_start = sample(service.process());
        ServiceProtocol link({QString::fromStdString("https://127.0.0.1:" + std::to_string(port)),
                              QString::fromStdString(service.ca_file())});
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!link.connect_client(id).is_accepted()) {
            std::fprintf(stderr, "the development service refused the connect\n");
            return 1;
        }

        const double start = wall_ms();
        const double give_up = start + seconds * 1e3;
        ServiceSample after_warm_up;
        double peak = 0;
        int sent = 0;
        int failures = 0;
        while (sent < pings && wall_ms() < give_up) {
            failures += link.ping(id).is_accepted() ? 0 : 1;
            ++sent;
            if (sent == warm_up) {
                after_warm_up = sample(service.process());
            }
            if (sent > warm_up && sent % SAMPLE_EVERY == 0) {
                peak = std::max(peak, sample(service.process()).resident_mib);
            }
        }
        const ServiceSample at_end = sample(service.process());
        peak = std::max(peak, at_end.resident_mib);
        const double growth = peak - after_warm_up.resident_mib;
        const int measured = sent - warm_up;

        std::printf("development service soak: %d pings in %.1f s, %d failed%s\n", sent,
                    (wall_ms() - start) / 1e3, failures,
                    sent < pings ? " (stopped at the time limit)" : "");
        std::printf("  service resident memory: %.1f MiB at start, %.1f MiB after %d warm-up "
                    "pings, peak %.1f MiB after, %.1f MiB at the end (%+.2f MiB)\n",
                    at_start.resident_mib, after_warm_up.resident_mib, warm_up, peak,
                    at_end.resident_mib, growth);
        if (measured > 0) {
            std::printf("  service CPU: %.2f ms per ping\n",
                        (at_end.cpu_ms - after_warm_up.cpu_ms) / measured);
        }
        const bool ok = failures == 0 && growth < 1.0;
        std::printf("development service soak: %s\n", ok ? "passed" : "FAILED");
        return ok ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_devservice: %s\n", error.what());
        return 1;
    }
}
