// veltrane-devservice: a local stand-in for the Veltrane service, for trying
// the client on one machine. Loopback only; not for production.
#include "client_registry.h"
#include "https_test_server.h"
#include "test_certificates.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DEFAULT_PORT = 8443;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

std::string timestamp()
{
    char text[32];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The development CA and the server certificate live in `folder`. They are
// made on the first start and reused; the server certificate is renewed when
// it is about to expire.
TestPki::ServerFiles prepare_certificates(const std::string &folder, std::string *ca_file)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + folder + ": " + std::strerror(errno));
    }
    ::chmod(folder.c_str(), 0700);
    *ca_file = folder + "/ca.pem";
    const std::string ca_key_file = folder + "/ca-key.pem";
    const TestPki::ServerFiles server{folder + "/server.pem", folder + "/server-key.pem"};

    std::unique_ptr<CertificateAuthority> ca;
    const std::string ca_pem = read_file(*ca_file);
    const std::string ca_key = read_file(ca_key_file);
    if (!ca_pem.empty() && !ca_key.empty()) {
        ca = std::make_unique<CertificateAuthority>(ca_key, ca_pem);
    } else {
        ca = std::make_unique<CertificateAuthority>("Veltrane Development CA");
        if (!write_file(ca_key_file, ca->own().key_pem, true) ||
            !write_file(*ca_file, ca->own().certificate_pem, false)) {
            throw std::runtime_error("cannot write the development CA to " + folder);
        }
        std::printf("created a development CA: %s\n", ca_file->c_str());
    }
    if (!certificate_valid_for(read_file(server.certificate_file), std::chrono::hours(24)) ||
        read_file(server.key_file).empty()) {
        CertificateOptions wanted;
        wanted.valid_until = std::chrono::hours(24 * 365);
        const KeyAndCertificate issued = ca->issue(wanted);
        if (!write_file(server.key_file, issued.key_pem, true) ||
            !write_file(server.certificate_file, issued.certificate_pem, false)) {
            throw std::runtime_error("cannot write the server certificate to " + folder);
        }
        std::printf("issued a server certificate for localhost, 127.0.0.1 and ::1\n");
    }
    return server;
}

// Beside the executable, in the build tree, never in the sources.
std::string default_state_dir()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "devservice-state";
    }
    const std::string executable(path, static_cast<size_t>(length));
    return executable.substr(0, executable.rfind('/')) + "/devservice-state";
}

// What a local client sent, made safe to print on a terminal.
std::string printable(const std::string &text)
{
    std::string shown = text.substr(0, 200);
    for (char &c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            c = '?';
        }
    }
    return shown;
}

int usage(FILE *to, int status)
{
    std::fprintf(to,
                 "usage: veltrane-devservice [--port N] [--state-dir DIR]\n"
                 "  --port N         port on 127.0.0.1 and ::1 (default %d)\n"
                 "  --state-dir DIR  where the development CA is kept\n"
                 "                   (default %s)\n",
                 DEFAULT_PORT, default_state_dir().c_str());
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    int port = DEFAULT_PORT;
    std::string state_dir = default_state_dir();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return usage(stdout, 0);
        }
        if (i + 1 >= argc) {
            return usage(stderr, 2);
        }
        if (arg == "--port") {
            char *end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Signals are taken by the main loop below, never by a server thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        std::string ca_file;
        const TestPki::ServerFiles files = prepare_certificates(state_dir, &ca_file);

        ClientRegistry registry;
        std::mutex output;
        const auto report_count = [&] {
            std::printf("%s clients connected: %zu\n", timestamp().c_str(), registry.connected());
        };
        const HttpsTestServer::Handler handler = [&](const RecordedRequest &request) {
            const ClientRegistry::Answer answer =
                registry.handle(request, ClientRegistry::Clock::now());
            std::lock_guard<std::mutex> lock(output);
            std::printf("%s %s %s %s %d\n", timestamp().c_str(), printable(request.method).c_str(),
                        printable(request.path).c_str(),
                        answer.client_id.empty() ? "-" : answer.client_id.c_str(), answer.status);
            if (answer.count_changed) {
                report_count();
            }
            return Reply::with_status(answer.status);
        };

        HttpsTestServer::Options options;
        options.certificate_file = files.certificate_file;
        options.key_file = files.key_file;
        options.port = port;
        std::vector<std::unique_ptr<HttpsTestServer>> servers;
        servers.push_back(std::make_unique<HttpsTestServer>(options));
        options.ipv6 = true;
        try {
            servers.push_back(std::make_unique<HttpsTestServer>(options));
        } catch (const std::exception &error) {
            std::printf("IPv6 loopback not available (%s); serving 127.0.0.1 only\n", error.what());
        }
        for (auto &server : servers) {
            server->set_handler(handler);
        }
        std::printf("listening on https://localhost:%d (loopback only), CA %s\n", port,
                    ca_file.c_str());

        for (;;) {
            const timespec one_second{1, 0};
            const int signal = sigtimedwait(&stop_signals, nullptr, &one_second);
            if (signal == SIGINT || signal == SIGTERM) {
                break;
            }
            const int dropped = registry.drop_silent(ClientRegistry::Clock::now());
            if (dropped > 0) {
                std::lock_guard<std::mutex> lock(output);
                std::printf("%s dropped %d client(s) silent for 15 s\n", timestamp().c_str(),
                            dropped);
                report_count();
            }
        }
        std::printf("stopping\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "veltrane-devservice: %s\n", error.what());
        return 1;
    }
    return 0;
}
