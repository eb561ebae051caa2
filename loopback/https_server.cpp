/*
 * Runs an HTTP/1.1 server on the loopback address, with TLS or without, that records requests and
 * gives prepared replies, including deliberately broken ones. One thread accepts sockets and hands
 * each to a detached worker, which wraps it in a Connection and loops over reading a request,
 * choosing a reply and sending it. The byte-driven entry point runs the same loop on memory in the
 * caller's thread. Settings, replies, recorded requests, open descriptors and the worker count
 * share one mutex. Connections copy their settings at the start, so later changes affect only new
 * ones. Shutdown sets a flag, wakes blocked workers and waits for the count to reach zero.
 */
#include "https_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Checked before each read while the blank line is still missing. With exactly 65536 bytes
// buffered one more read is allowed, so the buffer can pass the limit by up to 16 KiB.
constexpr size_t MAX_HEAD = 64 * 1024;
// 1048576 has seven digits, and read_request refuses longer length texts before converting them. A
// limit above 9999999 would need that digit count raised too.
constexpr size_t MAX_BODY = 1024 * 1024;

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs at both ends. For " \tclose " the first kept index is 2 and the last is
// 6, so 6 - 2 + 1 = 5 characters remain. Blank text gives an empty string.
std::string trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Unlisted codes get a placeholder word, so 418 is sent as "418 Status" and the result is never
// null.
const char *reason(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The limit applies to each blocking call, not to a whole request. When it expires, recv fails and
// Connection::read reports the end of the stream, which is also how an idle kept-open connection
// ends. Zero would mean no limit.
void set_io_timeouts(int fd, std::chrono::seconds limit)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

// read_request stores names in lower case and the comparison is exact, so a name passed with
// capitals finds nothing.
bool RecordedRequest::has_header(const std::string &lower_case_name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return h.first == lower_case_name; });
}

// Returns the first of several headers with the same name. An absent header and an empty one both
// give ""; has_header tells them apart.
std::string RecordedRequest::header(const std::string &lower_case_name) const
{
    for (const auto &h : headers) {
        if (h.first == lower_case_name) {
            return h.second;
        }
    }
    return {};
}

// The byte stream of one accepted socket, with or without TLS; or of bytes
// in memory (serve_bytes).
class LoopbackHttpsServer::Connection
{
public:
    Connection(int socket_fd, SSL *tls_session) : fd(socket_fd), ssl(tls_session) {}
    // No socket: TLS over the session's own BIOs, or without TLS, `input`
    // read at most `chunk` bytes at a time; what is sent is appended to `sent`.
    Connection(SSL *tls_session, std::string_view input, size_t chunk, std::string *sent)
        : ssl(tls_session), unread(input), chunk_limit(chunk), memory_sent(sent)
    {
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
    // closed here. In memory mode fd is -1, and SSL_free releases the session's BIOs.
    ~Connection()
    {
        if (ssl) {
            SSL_free(ssl);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The TLS handshake, when there is TLS; false when it failed.
    bool accept_tls() { return !ssl || SSL_accept(ssl) == 1; }
    // Meaningful only after accept_tls has succeeded.
    bool resumed_tls() const { return ssl && SSL_session_reused(ssl) == 1; }

    // Gives a positive count or -1, never 0: closing, time-out and error look the same to callers.
    // TLS is tested first because a session over memory BIOs also has fd -1.
    long read(char *buffer, size_t size)
    {
        if (ssl) {
            // OpenSSL takes an int length, so the size is capped at 1 MiB before the cast.
            const int n = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            return n > 0 ? n : -1;
        }
        if (fd < 0) {
            // The smallest of the caller's room, the chunk limit and what is left. With 10 bytes
            // left and a limit of 4, successive reads give 4, 4, 2 and then -1.
            const size_t n = std::min({size, chunk_limit, unread.size()});
            if (n == 0) {
                return -1;
            }
            unread.copy(buffer, n);
            unread.remove_prefix(n);
            return static_cast<long>(n);
        }
        const ssize_t n = ::recv(fd, buffer, size, 0);
        return n > 0 ? static_cast<long>(n) : -1;
    }

    // Repeats until everything is out, since one send may take only part of the data. On false,
    // some bytes may already have reached the peer.
    bool write(const std::string &data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const size_t chunk = std::min<size_t>(data.size() - sent, 1 << 20);
            long n = 0;
            if (ssl) {
                n = SSL_write(ssl, data.data() + sent, static_cast<int>(chunk));
            } else if (fd < 0) {
                memory_sent->append(data, sent, chunk);
                n = static_cast<long>(chunk);
            } else {
                n = static_cast<long>(::send(fd, data.data() + sent, chunk, MSG_NOSIGNAL));
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends the TLS close alert without waiting for the peer's, so the client can tell a finished
    // stream from a cut one. The socket itself closes in the destructor.
    void close_cleanly()
    {
        if (ssl) {
            SSL_shutdown(ssl);
        }
    }

    // True while the peer keeps its end open and sends nothing: it still
    // waits for an answer. A peer that gave up has closed, reset, or sent
    // its TLS close alert.
    bool peer_waiting() const
    {
        if (fd < 0) {
            return false;
        }
        char byte = 0;
        // Peeking leaves the byte in the socket for the next real read, and MSG_DONTWAIT overrides
        // the blocking mode for this one call. A result of 0 means the peer closed.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Only prepares the reset: with linger on and a time of zero, the close in the destructor
    // drops unsent data and sends RST instead of the usual FIN.
    void reset()
    {
        if (fd < 0) {
            return;
        }
        linger abort_on_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }

    // Reads one request; false when the peer sent none or an unusable one.
    // Like any HTTP server, answers 400 at once to bytes that can't start a request.
    bool read_request(RecordedRequest *request)
    {
        // Starts with bytes left from the previous request, so a pipelined request that is already
        // complete needs no read. The clear() gives the moved-from string a known state.
        std::string data = std::move(pending);
        pending.clear();
        char buffer[16 * 1024];
        size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            // Tested before the blank line arrives, because other protocols may never send one. A
            // TLS handshake sent to the plain transport starts with byte 0x16 and is answered at
            // once.
            if (!data.empty() && !std::isupper(static_cast<unsigned char>(data[0]))) {
                return bad_request();
            }
            if (data.size() > MAX_HEAD) {
                return false;
            }
            const long n = read(buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        // Needed again because the loop body is skipped when the buffered bytes already hold a
        // blank line. The data can't be empty here, as the terminator was found in it.
        if (!std::isupper(static_cast<unsigned char>(data[0]))) {
            return bad_request();
        }
        const std::string head = data.substr(0, head_end);
        std::string body = data.substr(head_end + 4);

        // Stays npos when there are no headers; substr then takes the whole head and the header
        // loop below does not run.
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from index 4, giving path "/a" and query "x=1". With one space both searches return the
        // same index, and with none both give npos.
        const size_t first_space = request_line.find(' ');
        const size_t last_space = request_line.rfind(' ');
        if (first_space == std::string::npos || last_space == first_space) {
            return bad_request(); // not "METHOD TARGET VERSION"
        }
        request->method = request_line.substr(0, first_space);
        const std::string target =
            request_line.substr(first_space + 1, last_space - first_space - 1);
        request->version = request_line.substr(last_space + 1);
        const size_t question = target.find('?');
        request->path = target.substr(0, question);
        request->query =
            question == std::string::npos ? std::string() : target.substr(question + 1);

        // Each turn begins just past the previous CRLF, and the last line runs to the end of the
        // head. Lines without a colon are skipped, not refused.
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                request->headers.emplace_back(lower(trim(line.substr(0, colon))),
                                              trim(line.substr(colon + 1)));
            }
        }

        // Only a plain decimal length of at most MAX_BODY; no chunked bodies.
        const std::string length_text = request->header("content-length");
        // Seven digits at most keep std::stoul from throwing or overflowing. A missing or empty
        // header passes this test and counts as length 0, while "-1" or "5, 5" fails it.
        const bool length_ok = length_text.size() <= 7 &&
                               length_text.find_first_not_of("0123456789") == std::string::npos;
        const size_t length = length_ok && !length_text.empty() ? std::stoul(length_text) : 0;
        if (!length_ok || length > MAX_BODY || request->has_header("transfer-encoding")) {
            return bad_request();
        }
        while (body.size() < length) {
            const long n = read(buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            body.append(buffer, static_cast<size_t>(n));
        }
        // One read can go past the body. With length 3 and "abcGET" received, "GET" is kept for
        // the next call and the body becomes "abc". The surplus must be saved before resize cuts
        // it off.
        pending = body.substr(length); // the start of a pipelined request, if any
        body.resize(length);
        request->body = body;
        return true;
    }

private:
    // Returns false so that callers can refuse and leave in one statement. The write's result is
    // not needed, as serve_connection drops the connection either way.
    bool bad_request()
    {
        write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }

    // -1 marks memory mode, and read, write, peer_waiting and reset all branch on it.
    int fd = -1;
    SSL *ssl;
    std::string_view unread;            // in memory: what is left to read
    size_t chunk_limit = 0;             // in memory: the most one read gives
    std::string *memory_sent = nullptr; // in memory: where what is sent goes
    std::string pending;                // bytes read past the end of the last request
};

LoopbackHttpsServer::LoopbackHttpsServer(const Options &server_options) : options(server_options)
{
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    {
        // No other thread exists yet; the lock keeps the rule that rebuild_context runs with the
        // mutex held. It comes before the socket is opened, so a certificate that fails to load
        // leaves no descriptor behind.
        std::lock_guard<std::mutex> lock(mutex);
        rebuild_context();
    }

    const int family = options.ipv6 ? AF_INET6 : AF_INET;
    listen_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (options.ipv6) {
        // Leaves the same port free for a 127.0.0.1 listener beside this one.
        setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (options.ipv6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(static_cast<uint16_t>(options.port));
        address_length = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<uint16_t>(options.port));
        address_length = sizeof *v4;
    }
    // A failed socket() is caught here as well, before bind is tried. getsockname overwrites the
    // address with the bound one, which is how a requested port of 0 becomes the real port number.
    if (listen_fd < 0 ||
        ::bind(listen_fd, reinterpret_cast<sockaddr *>(&address), address_length) != 0 ||
        ::listen(listen_fd, 64) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &address_length) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        if (listen_fd >= 0) {
            ::close(listen_fd);
        }
        throw std::runtime_error(std::string("cannot listen on ") +
                                 (options.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
                                 std::to_string(options.port) + ": " + std::strerror(errno));
    }
    listen_port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    // Started last: the loop uses listen_fd, and an exception thrown with a joinable thread member
    // would end the process.
    acceptor = std::thread([this] { accept_loop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that a thread about to wait in hold() can't miss it. The acceptor
        // checks it under the same mutex before accepting, so no worker starts after this point.
        stopping = true;
        for (const int fd : open_fds) {
            ::shutdown(fd, SHUT_RDWR); // wakes workers blocked on the socket
        }
    }
    stop_signal.notify_all();
    acceptor.join();
    {
        // Every worker ends soon: its socket is shut down and every wait watches `stopping`.
        std::unique_lock<std::mutex> lock(mutex);
        workers_done.wait(lock, [this] { return active_workers == 0; });
    }
    ::close(listen_fd);
}

// Call with the mutex held. A null tls_context tells serve and serve_bytes to go without TLS.
// Connections already running keep the old context alive through their own shared_ptr.
void LoopbackHttpsServer::rebuild_context()
{
    tls_context.reset();
    if (options.transport == Transport::Plain || options.transport == Transport::RawBeforeTls) {
        return;
    }
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The certificate goes first, so that loading the key also checks that the two belong
    // together. A mismatched pair therefore throws here rather than failing in each handshake.
    if (!context ||
        SSL_CTX_use_certificate_chain_file(context.get(), options.certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        throw std::runtime_error("loopback server: cannot load " + options.certificate_file);
    }
    // Resumption stays on (tickets and cache), so a client that tried it would be seen.
    SSL_CTX_set_session_id_context(context.get(), reinterpret_cast<const unsigned char *>("test"),
                                   4);
    // Without the second flag, a client that presents no certificate would still complete the
    // handshake.
    if (options.transport == Transport::TlsNeedsClientCert) {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
    }
    tls_context = context;
}

void LoopbackHttpsServer::set_transport(Transport transport, const std::string &raw_greeting)
{
    std::lock_guard<std::mutex> lock(mutex);
    options.transport = transport;
    options.raw_greeting = raw_greeting;
    rebuild_context();
}

void LoopbackHttpsServer::use_certificate(const std::string &certificate_file,
                                          const std::string &key_file)
{
    std::lock_guard<std::mutex> lock(mutex);
    options.certificate_file = certificate_file;
    options.key_file = key_file;
    rebuild_context();
}

// Uses the port actually bound, not the one asked for, and gives the https scheme whatever the
// transport.
std::string LoopbackHttpsServer::base_url() const
{
    return std::string(options.ipv6 ? "https://[::1]:" : "https://127.0.0.1:") +
           std::to_string(listen_port);
}

void LoopbackHttpsServer::set_reply(const std::string &path, const Reply &reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    replies[path] = reply;
}

void LoopbackHttpsServer::set_handler(Handler new_handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(new_handler);
}

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return {recorded.begin(), recorded.end()};
}

std::vector<RecordedRequest> LoopbackHttpsServer::requests_to(const std::string &path) const
{
    // Takes no lock itself: requests() locks and returns a copy, and locking the same std::mutex
    // twice in one thread is not allowed.
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest &request : requests()) {
        if (request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

void LoopbackHttpsServer::clear_requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
}

// Sleeps for the duration unless the server stops first. Returns true when the time ran out and
// false on stopping. The mutex is released while waiting, so callers must not already hold it.
bool LoopbackHttpsServer::hold(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !stop_signal.wait_for(lock, duration, [this] { return stopping; });
}

void LoopbackHttpsServer::accept_loop()
{
    for (;;) {
        pollfd waiting{listen_fd, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits in join(), since nothing else wakes
        // this poll. The mutex is taken only afterwards, so waiting for clients blocks no one.
        const int ready = ::poll(&waiting, 1, 50);
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++accepted;
        // The descriptor and the count are entered before the thread starts, under the same lock
        // as the stopping test, so the destructor sees every worker it must wake and wait for.
        open_fds.push_back(fd);
        ++active_workers;
        // Detached, so a long run does not pile up finished threads; the
        // destructor waits for active_workers to reach zero instead.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

// Counts every request, even when none are kept. With keep_requests 2, a third request pushes out
// the first. A handler takes precedence over the replies set by path, and an unknown path gets a
// plain 200.
Reply LoopbackHttpsServer::reply_for(const RecordedRequest &request)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++served;
    if (options.keep_requests > 0) {
        if (recorded.size() >= options.keep_requests) {
            recorded.pop_front();
        }
        recorded.push_back(request);
    }
    if (handler) {
        // Runs with the mutex held, so a handler must not call methods of this server that lock
        // it, such as set_reply or requests.
        return handler(request);
    }
    const auto found = replies.find(request.path);
    return found != replies.end() ? found->second : Reply::with_status(200);
}

// Returns true only for a complete ordinary response. The other kinds return false, which makes
// serve_connection drop the connection.
bool LoopbackHttpsServer::answer(Connection &connection, const Reply &reply, bool keep_open,
                                 std::chrono::seconds hold_seconds)
{
    const auto hold_limit = std::chrono::duration_cast<std::chrono::milliseconds>(hold_seconds);
    if (reply.delay.count() != 0) {
        // False means the server is stopping, so no answer is sent.
        if (!hold(reply.delay)) {
            return false;
        }
        if (connection.peer_waiting()) {
            ++awaited_delayed; // counted before the answer can reach the client
        }
    }
    // Each interim answer is a status line and a blank line with no headers: 103 becomes "HTTP/1.1
    // 103 Early Hints" followed by two CRLFs. They travel in the same write as the final head.
    std::string interim;
    for (const int status : reply.interim) {
        interim +=
            reply.http_version + " " + std::to_string(status) + " " + reason(status) + "\r\n\r\n";
    }
    // Ends after the last header's CRLF without the blank line, so each case below can add its own
    // framing headers and then close the head.
    std::string head = interim + reply.http_version + " " + std::to_string(reply.status) + " " +
                       reason(reply.status) + "\r\n";
    for (const auto &header : reply.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    switch (reply.kind) {
    case Reply::Kind::Respond:
        if (!connection.write(head + "Content-Length: " + std::to_string(reply.body.size()) +
                              (keep_open ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") +
                              reply.body)) {
            return false;
        }
        if (!keep_open) {
            connection.close_cleanly();
        }
        return true;
    case Reply::Kind::NeverAnswer:
        hold(hold_limit);
        break;
    case Reply::Kind::CloseWithoutAnswer:
        connection.close_cleanly();
        break;
    case Reply::Kind::ResetWithoutAnswer:
        connection.reset();
        break;
    case Reply::Kind::StatusLineThenSilence:
        // Leaves out the headers and the blank line, so the client has a status but keeps waiting
        // for the rest of the head.
        connection.write(interim + reply.http_version + " " + std::to_string(reply.status) + " " +
                         reason(reply.status) + "\r\n");
        hold(hold_limit);
        break;
    case Reply::Kind::CloseAfterHeaders:
        // Promises 1000 bytes and sends none, so the client sees a body that ends too early.
        connection.write(head + "Content-Length: 1000\r\nConnection: close\r\n\r\n");
        connection.close_cleanly();
        break;
    case Reply::Kind::EndlessBody: {
        const std::string chunk(16 * 1024, 'x');
        // With no Content-Length the body lasts until the connection closes, so the client can't
        // know its size in advance.
        bool open = connection.write(head + "Connection: close\r\n\r\n");
        const auto give_up = std::chrono::steady_clock::now() + hold_limit;
        // Ends when the client hangs up, when the hold limit passes or when the server stops. The
        // 1 ms hold both paces the chunks and notices stopping.
        while (open && std::chrono::steady_clock::now() < give_up &&
               hold(std::chrono::milliseconds(1))) {
            open = connection.write(chunk);
        }
        break;
    }
    case Reply::Kind::Raw:
        // Sent exactly as given: the status, headers and interim answers are not used, though the
        // delay above still applies.
        connection.write(reply.raw);
        break;
    }
    return false;
}

void LoopbackHttpsServer::serve(int fd)
{
    set_io_timeouts(fd, std::chrono::seconds(5));
    // As web servers do on connections they keep open: without it, the last
    // segment of an answer waits for the client's delayed ACK (40 ms).
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    Transport transport = Transport::Tls;
    std::string raw_greeting;
    std::shared_ptr<SSL_CTX> context;
    std::chrono::seconds hold_seconds{0};
    {
        // One locked copy gives the connection a consistent transport and context, even if
        // set_transport runs during the handshake.
        std::lock_guard<std::mutex> lock(mutex);
        transport = options.transport;
        raw_greeting = options.raw_greeting;
        context = tls_context;
        hold_seconds = options.hold_limit;
    }
    SSL *ssl = nullptr;
    if (transport == Transport::RawBeforeTls) {
        ::send(fd, raw_greeting.data(), raw_greeting.size(), MSG_NOSIGNAL);
    } else if (context) {
        ssl = SSL_new(context.get());
        SSL_set_fd(ssl, fd);
    }
    auto owned = std::make_unique<Connection>(fd, ssl);
    serve_connection(*owned, transport != Transport::RawBeforeTls, hold_seconds);
    {
        // Forget the descriptor before it closes, so stop() never touches a reused number.
        std::lock_guard<std::mutex> lock(mutex);
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
    }
    // Closes the socket before the count drops, so the destructor can't finish while this worker
    // still has a connection open.
    owned.reset();
    std::lock_guard<std::mutex> lock(mutex);
    if (--active_workers == 0) {
        // Notified with the mutex still held; otherwise the destructor could see zero and destroy
        // the condition variable while this call is using it.
        workers_done.notify_all();
    }
}

// Shared by socket workers and serve_bytes. Without TLS the handshake step simply succeeds. A raw
// greeting passes serves_requests as false, so the loop is skipped and the caller closes the
// connection.
void LoopbackHttpsServer::serve_connection(Connection &connection, bool serves_requests,
                                           std::chrono::seconds hold_seconds)
{
    const bool handshake_ok = connection.accept_tls();
    if (!handshake_ok) {
        ++handshake_failures;
        // OpenSSL's error queue belongs to the thread, and serve_bytes runs on the caller's, where
        // leftovers would show up in later OpenSSL calls.
        ERR_clear_error();
    } else if (connection.resumed_tls()) {
        ++resumed;
    }
    // HTTP/1.1 keeps the connection open for further requests, as real servers
    // do, until the client closes it or asks for "Connection: close".
    bool keep_open = serves_requests && handshake_ok;
    while (keep_open) {
        RecordedRequest request;
        if (!connection.read_request(&request)) {
            break;
        }
        const Reply reply = reply_for(request);
        // Decided before answering because answer() has to announce "Connection: close" when this
        // is false. An HTTP/1.0 request or reply ends the connection after one exchange.
        keep_open = reply.kind == Reply::Kind::Respond && request.version == "HTTP/1.1" &&
                    reply.http_version == "HTTP/1.1" &&
                    lower(request.header("connection")) != "close";
        if (!answer(connection, reply, keep_open, hold_seconds)) {
            break;
        }
    }
}

// Feeds the bytes through the normal request loop without a socket or thread, so requests are
// recorded and replies chosen as usual. Without TLS it returns everything the server sent. With
// TLS the output goes to the session's own BIO and the result is empty.
std::string LoopbackHttpsServer::serve_bytes(std::string_view input, size_t chunk)
{
    Transport transport = Transport::Tls;
    std::string raw_greeting;
    std::shared_ptr<SSL_CTX> context;
    std::chrono::seconds hold_seconds{0};
    {
        std::lock_guard<std::mutex> lock(mutex);
        transport = options.transport;
        raw_greeting = options.raw_greeting;
        context = tls_context;
        hold_seconds = options.hold_limit;
    }
    if (transport == Transport::RawBeforeTls) {
        return raw_greeting;
    }
    // Guards the cast to int for the memory BIO below, and applies without TLS too.
    if (input.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("serve_bytes: more input than a memory BIO takes");
    }
    SSL *ssl = nullptr;
    if (context) {
        ssl = SSL_new(context.get());
        // The session owns both: the client's bytes, and a sink for the server's.
        SSL_set_bio(ssl, BIO_new_mem_buf(input.data(), static_cast<int>(input.size())),
                    BIO_new(BIO_s_mem()));
    }
    std::string sent;
    // A chunk of 0 means the whole input at once; passed on unchanged, it would make the first
    // read look like the end of the stream. With TLS the chunk size has no effect.
    Connection connection(ssl, input, chunk == 0 ? input.size() : chunk, &sent);
    serve_connection(connection, true, hold_seconds);
    return sent;
}
