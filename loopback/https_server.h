#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/types.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// One request as the server read it off the wire.
struct RecordedRequest
{
    std::string method;
    std::string path;  // without the query
    std::string query; // after '?', empty when there is none
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    bool has_header(const std::string &lower_case_name) const;
    std::string header(const std::string &lower_case_name) const;
};

// How the server answers a request to one path.
struct Reply
{
    enum class Kind
    {
        Respond,               // status line, headers, body
        NeverAnswer,           // holds the connection open until the server stops
        CloseWithoutAnswer,    // closes cleanly after reading the request
        ResetWithoutAnswer,    // aborts the TCP connection (RST) after reading the request
        StatusLineThenSilence, // sends the status line only, then holds the connection
        CloseAfterHeaders,     // promises a body, sends the headers, then closes
        EndlessBody,           // sends the headers and then a body that never ends
        Raw,                   // sends `raw` as it stands, then closes
    };

    Kind kind = Kind::Respond;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<int> interim;           // 1xx statuses sent before the final one
    std::chrono::milliseconds delay{0}; // before anything is sent
    std::string http_version = "HTTP/1.1";
    std::string raw;

    static Reply with_status(int status, std::string body = {})
    {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
    static Reply of_kind(Kind kind)
    {
        Reply reply;
        reply.kind = kind;
        return reply;
    }
};

// A small HTTPS/1.1 server on loopback that answers each path as told and
// records what it receives (every request unless told to keep fewer). Like a real server it keeps
// an HTTP/1.1 connection open for more requests after a complete answer.
class LoopbackHttpsServer
{
public:
    enum class Transport
    {
        Tls,                // normal HTTPS
        Plain,              // plain HTTP on the port
        TlsNeedsClientCert, // handshake fails: the client has no certificate to offer
        RawBeforeTls,       // sends `raw_greeting` instead of a TLS handshake, then closes
    };

    struct Options
    {
        std::string certificate_file;
        std::string key_file;
        bool ipv6 = false;
        int port = 0; // 0: any free port
        Transport transport = Transport::Tls;
        std::string raw_greeting;
        std::chrono::seconds hold_limit{20}; // longest time a connection is held open
        // How many of the latest requests requests() gives back. Tests keep
        // them all; a long-running server keeps none, so memory stays flat.
        std::size_t keep_requests = std::numeric_limits<std::size_t>::max();
    };

    using Handler = std::function<Reply(const RecordedRequest &)>;

    explicit LoopbackHttpsServer(const Options &options);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer &) = delete;
    LoopbackHttpsServer &operator=(const LoopbackHttpsServer &) = delete;

    int port() const { return listen_port; }
    // "https://127.0.0.1:<port>" or "https://[::1]:<port>".
    std::string base_url() const;

    // Answer requests to `path` with `reply` (by default: 200 and an empty body).
    void set_reply(const std::string &path, const Reply &reply);
    // Decide every answer in code; replaces the per-path replies.
    void set_handler(Handler handler);

    // Change how later connections are served; open ones keep what they had.
    void set_transport(Transport transport, const std::string &raw_greeting = {});
    void use_certificate(const std::string &certificate_file, const std::string &key_file);

    // The latest requests, oldest first, at most Options::keep_requests of them.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string &path) const;
    int accepted_connections() const { return accepted; }
    int failed_handshakes() const { return handshake_failures; }
    int resumed_sessions() const { return resumed; }
    // Every request read since the start, whether kept or not.
    long served_requests() const { return served; }
    // One connection served from memory instead of a socket, on the calling
    // thread: `input` is every byte the client sends, and the result what the
    // server answers before any TLS. The same TLS handshake (when the
    // transport has one), request reading and replies as a socket gets, read
    // at most `chunk` bytes at a time without TLS (0: no limit). For fuzzing.
    std::string serve_bytes(std::string_view input, size_t chunk = 0);
    // Answers with a `delay` that went out while their client still waited:
    // one that gave up and hung up before then is not counted.
    int awaited_delayed_answers() const { return awaited_delayed; }
    void clear_requests();

private:
    class Connection;

    void accept_loop();
    void serve(int fd);
    // The handshake, then every request until the connection ends.
    void serve_connection(Connection &connection, bool serves_requests,
                          std::chrono::seconds hold_seconds);
    // Sends one reply; true when the connection may carry another request.
    bool answer(Connection &connection, const Reply &reply, bool keep_open,
                std::chrono::seconds hold_seconds);
    // Builds the TLS context for the current options; called with `mutex` held.
    void rebuild_context();
    Reply reply_for(const RecordedRequest &request);
    // Sleeps until the time passes or the server stops; false once stopping.
    bool hold(std::chrono::milliseconds duration);

    Options options;
    int listen_fd = -1;
    int listen_port = 0;
    std::shared_ptr<SSL_CTX> tls_context; // null when the transport has no TLS

    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::map<std::string, Reply> replies;
    Handler handler;
    std::deque<RecordedRequest> recorded;
    std::condition_variable workers_done;
    int active_workers = 0;
    std::vector<int> open_fds;

    std::atomic<int> accepted{0};
    std::atomic<int> handshake_failures{0};
    std::atomic<int> resumed{0};
    std::atomic<long> served{0};
    std::atomic<int> awaited_delayed{0};
    std::thread acceptor;
};
