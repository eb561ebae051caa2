// Everything a local user can send to the development service's port, read
// and answered by the service's own code: its TLS set-up and handshake, its
// request reading, and its registry's answers.
//
// The first byte of an input says how the rest arrives:
//   even  as the bytes on the wire, before TLS: the service's TLS accept
//         takes them (no handshake can complete, so no request may be read);
//   odd   as the bytes after TLS: the same request reading reads them (as
//         the plain transport does), at most (byte >> 1) + 1 bytes a read.
// Checked on every input: the answers on the wire are whole HTTP/1.1
// answers, one for each request the registry saw, with the registry's own
// status and in the same order, closing the connection where the request
// asks for that, and at most one more: the 400 that ends a connection whose
// bytes can't be a request. And the requests read are the input's own, in
// its framing: none dropped, none read from the wrong place.
#include "client_registry.h"
#include "https_server.h"
#include "service_listeners.h"
#include "state_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// How much of a request's head the service reads.
constexpr size_t MAX_HEAD = 64 * 1024;

[[noreturn]] void broken(const std::string &what, std::string_view wire)
{
    std::fprintf(stderr, "devservice_requests: %s\n--- answers:\n%.*s\n", what.c_str(),
                 static_cast<int>(std::min<size_t>(wire.size(), 4096)), wire.data());
    std::abort();
}

// The service's listeners, made once: the 127.0.0.1 one as the service
// starts it (TLS, with a CA and a server certificate of its own), and one
// on the plain transport. The keys are loaded, then their folder goes.
struct Service
{
    Service()
    {
        char folder[] = "/tmp/veltrane-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            throw std::runtime_error("cannot make a folder for the service's state");
        }
        const std::string state_dir = std::string(folder) + "/state";
        {
            const ServiceState state = prepare_state(state_dir);
            listeners = start_listeners(state, 0, handler());
            LoopbackHttpsServer::Options options;
            options.transport = LoopbackHttpsServer::Transport::Plain;
            options.keep_requests = 0;
            plain = std::make_unique<LoopbackHttpsServer>(options);
            plain->set_handler(handler());
        }
        for (const char *name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
            ::unlink((state_dir + "/" + name).c_str());
        }
        ::rmdir(state_dir.c_str());
        ::rmdir(folder);
        log = std::fopen("/dev/null", "w");
        if (log == nullptr) {
            throw std::runtime_error("cannot open /dev/null");
        }
    }

    // The service's own handler, on a registry made afresh for every input.
    LoopbackHttpsServer::Handler handler()
    {
        return [this](const RecordedRequest &request) {
            const Reply reply = service_handler(*registry, output, log)(request);
            seen.push_back({request, reply.status});
            return reply;
        };
    }

    struct Seen
    {
        RecordedRequest request;
        int status;
    };

    ServiceListeners listeners;
    std::unique_ptr<LoopbackHttpsServer> plain;
    std::unique_ptr<ClientRegistry> registry;
    std::mutex output;
    std::FILE *log = nullptr;
    std::vector<Seen> seen;
};

// One answer off the wire: its status, and where the next one starts.
size_t next_answer(std::string_view wire, int *status, bool *closes)
{
    const size_t head_end = wire.find("\r\n\r\n");
    if (head_end == std::string_view::npos || wire.substr(0, 9) != "HTTP/1.1 " ||
        wire.size() < 12) {
        broken("an answer that is not a whole HTTP/1.1 head", wire);
    }
    const std::string_view code = wire.substr(9, 3);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) {
        broken("a status that is not three digits", wire);
    }
    *status = std::atoi(std::string(code).c_str());
    const std::string_view head = wire.substr(0, head_end + 2);
    if (head.find("\r\nContent-Length: 0\r\n") == std::string_view::npos) {
        broken("an answer with a body", wire); // the service's answers have none
    }
    *closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    return head_end + 4;
}

void check_request(const RecordedRequest &request, std::string_view wire)
{
    if (request.method.empty() || request.method[0] < 'A' || request.method[0] > 'Z') {
        broken("a request read whose method does not start with a capital", wire);
    }
    if (request.path.find('?') != std::string::npos) {
        broken("a path read with its query in it", wire);
    }
    const std::string length = request.header("content-length");
    if (request.body.size() != (length.empty() ? 0 : std::stoul(length))) {
        broken("a body read to another length than Content-Length says", wire);
    }
    for (const auto &header : request.headers) {
        for (const char c : header.first) {
            if (c >= 'A' && c <= 'Z') {
                broken("a header name read in upper case", wire);
            }
        }
    }
}

// HTTP/1.0, or "Connection: close": the answer closes the connection.
bool asks_to_close(const RecordedRequest &request)
{
    std::string connection = request.header("connection");
    for (char &c : connection) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return request.version != "HTTP/1.1" || connection == "close";
}

// Where each request read lies in the input, by HTTP/1.1's framing: its
// head up to the blank line, then as many bytes as its Content-Length says,
// the next request right after. A request dropped, or read from the wrong
// place, shows here, even when every answer matches what the registry saw.
void check_framing(const std::vector<Service::Seen> &seen, std::string_view input, bool closed,
                   size_t chunk, std::string_view wire)
{
    size_t start = 0;
    for (const Service::Seen &each : seen) {
        const RecordedRequest &request = each.request;
        const size_t head_end = input.find("\r\n\r\n", start);
        if (head_end == std::string_view::npos) {
            broken("a request read that the input does not hold whole", wire);
        }
        // The service stops reading a head past 64 KiB; the read that took it
        // there may have brought one chunk more.
        if (head_end - start > MAX_HEAD + chunk) {
            broken("a request read whose head is longer than the service reads", wire);
        }
        const std::string_view line = input.substr(start, input.find("\r\n", start) - start);
        const std::string opening = request.method + " " + request.path;
        const std::string closing = " " + request.version;
        if (line.substr(0, opening.size()) != opening || line.size() < closing.size() ||
            line.substr(line.size() - closing.size()) != closing) {
            broken("a request read from elsewhere than where the one before it ended", wire);
        }
        const size_t body_start = head_end + 4;
        if (input.substr(body_start, request.body.size()) != request.body) {
            broken("a body read other than the bytes after its head", wire);
        }
        start = body_start + request.body.size();
    }
    if (closed) {
        return;
    }
    // The input ran out with the connection open: what is left may be a
    // request still waiting for its body, or a head longer than the service
    // reads (64 KiB), never a whole request without a body.
    const std::string_view rest = input.substr(start);
    const size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos || head_end > MAX_HEAD) {
        return;
    }
    std::string head(rest.substr(0, head_end));
    for (char &c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (head.find("content-length") == std::string::npos) {
        broken("a whole request in the input neither read nor refused", wire);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Service service;
    if (size == 0) {
        return 0;
    }
    const bool after_tls = (data[0] & 1) != 0;
    const size_t chunk = static_cast<size_t>(data[0] >> 1) + 1;
    const std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);

    service.registry = std::make_unique<ClientRegistry>();
    service.seen.clear();
    LoopbackHttpsServer &server = after_tls ? *service.plain : *service.listeners.servers.front();
    const std::string wire = server.serve_bytes(input, chunk);

    if (!after_tls) {
        if (!service.seen.empty() || !wire.empty()) {
            broken("a request read without a TLS handshake", wire);
        }
        return 0;
    }
    std::string_view rest = wire;
    size_t answered = 0;
    bool closes = false;
    while (!rest.empty()) {
        int status = 0;
        const size_t length = next_answer(rest, &status, &closes);
        if (answered < service.seen.size()) {
            check_request(service.seen[answered].request, wire);
            if (status != service.seen[answered].status) {
                broken("an answer with another status than the registry gave", wire);
            }
            if (!closes && asks_to_close(service.seen[answered].request)) {
                broken("a connection kept open after HTTP/1.0 or Connection: close", wire);
            }
        } else if (status != 400 || !closes || length != rest.size()) {
            broken("an answer for no request, other than a closing 400 at the end", wire);
        }
        if (closes && length != rest.size()) {
            broken("more answers after one that closes the connection", wire);
        }
        rest.remove_prefix(length);
        ++answered;
    }
    if (answered < service.seen.size()) {
        broken("a request the registry saw and the wire never answered", wire);
    }
    check_framing(service.seen, input, closes, chunk, wire);
    return 0;
}
