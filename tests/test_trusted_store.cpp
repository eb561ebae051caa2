// The system's trust store, seen from a client with and without built-in
// authorities. The test gives itself private user and mount namespaces (as
// `unshare -Urm` does) and a tmpfs over the folder of libcurl's default
// bundle, so it runs the same for root and for a normal user and can take
// the system's bundle away, or put one of its own in its place, without
// touching the machine's. Only a kernel that forbids such namespaces makes
// it skip.
#include "certificates.h"
#include "https_server.h"
#include "private_namespaces.h"
#include "service_protocol.h"
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QtTest>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// These four are filled once by hide_system_store(), before the test object exists, and are
// read-only afterwards. initTestCase() turns the first two into a skip or a failure. The tests use
// system_bundle as the path to write to and as the text an error message must contain.
QString kernel_refusal; // set when the kernel allows no private namespaces
QString setup_failure;  // set when they exist but could not be set up
QString system_bundle;  // libcurl's default bundle, hidden under a tmpfs
// False means no tmpfs was mounted, so a bundle can't be written. Tests that need one skip, while
// those that want it missing still run.
bool system_folder_exists = false;

struct EasyDeleter
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

// Must run before any thread exists: a threaded process can't unshare.
void hide_system_store()
{
    {
        // The inner block frees the handle before the namespaces are entered. The path is copied
        // into a QString first, because the char pointer belongs to libcurl. It stays null when
        // libcurl was built without a default bundle, which the isEmpty() check below reports.
        const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        char *file = nullptr;
        if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file) {
            system_bundle = QString::fromLocal8Bit(file);
        }
    }
    if (system_bundle.isEmpty()) {
        setup_failure = QStringLiteral("libcurl names no default bundle");
        return;
    }
    const PrivateNamespaces entered = enter_private_namespaces(CLONE_NEWNS);
    kernel_refusal = entered.kernel_refusal;
    setup_failure = entered.setup_failure;
    // Either text means the mounts below must not be tried: without a private mount namespace they
    // would act on the machine's own folder.
    if (!kernel_refusal.isEmpty() || !setup_failure.isEmpty()) {
        return;
    }
    // The bundle's folder (on Debian /etc/ssl/certs, also libcurl's default
    // CA folder): a system without ca-certificates has none, which is
    // already a system without a bundle.
    const QByteArray folder = QFile::encodeName(QFileInfo(system_bundle).absolutePath());
    system_folder_exists = QFileInfo(QString::fromLocal8Bit(folder)).isDir();
    // This is no failure: both texts stay empty, so initTestCase() goes on and the tests that need
    // no bundle still run.
    if (!system_folder_exists) {
        return;
    }
    // Private first, so that nothing below reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        setup_failure = with_errno("cannot mount a tmpfs over the system's bundle");
    }
}

// What the system's bundle holds for the next request: nothing (no file), or
// the given authority.
void set_system_bundle(const std::string &authority_pem)
{
    // Removing first means the bundle of an earlier call can't survive into this one, whichever
    // case follows. When the folder itself is missing this does nothing, and callers then pass an
    // empty text, so the write below isn't reached.
    QFile::remove(system_bundle);
    if (authority_pem.empty()) {
        return;
    }
    // The file is closed and flushed when this object goes out of scope, so the bundle is complete
    // by the time the caller sends a request. A failed check leaves just this function: the test
    // is marked as failed, but its caller carries on.
    QFile file(system_bundle);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(authority_pem.data(), static_cast<qint64>(authority_pem.size())),
             static_cast<qint64>(authority_pem.size()));
}

// The name OpenSSL looks an authority up by in a hashed CA folder
// ("<subject hash>.0"); empty when the PEM text holds no certificate.
QString hashed_name(const std::string &authority_pem)
{
    // The BIO reads straight from the string's memory without copying it, so authority_pem must
    // outlive it, which it does here.
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(authority_pem.data(), static_cast<int>(authority_pem.size())), BIO_free);
    // Reads the first certificate in the text and ignores what follows it. A null BIO gives a null
    // certificate, so both failures end in the same empty result.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!certificate) {
        return {};
    }
    // The hash is written as eight lower-case hex digits, padded with zeros: 0x1a2b3c becomes
    // "001a2b3c.0". Without the padding OpenSSL would not find the file. The 0 after the dot
    // numbers certificates that share a hash, and one is enough for a single authority.
    return QStringLiteral("%1.0").arg(X509_subject_name_hash(certificate.get()), 8, 16,
                                      QLatin1Char('0'));
}

struct SslDeleter
{
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

struct ContextDeleter
{
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};

// A proxy on a free port of 127.0.0.1, HTTPS with the given certificate or
// plain HTTP: it answers one CONNECT to a port of 127.0.0.1 per connection,
// then passes bytes both ways. One that asks for a password answers a
// CONNECT without one with 407, on the same connection or closing it (as a
// proxy may), and can show another certificate on the connections after
// that. One connection at a time, each for at most a few seconds; every wait
// is bounded.
class TunnelProxy
{
public:
    // Decides what serve() does with a CONNECT that carries no Proxy-Authorization header: tunnel
    // at once, or send a 407 and then either read the next request on the same connection or hang
    // up.
    enum class Password
    {
        NotAsked,
        AskedKeepingTheConnection,
        AskedClosingTheConnection,
    };

    // A null tls makes a plain HTTP proxy, and after_challenge then has no effect, since serve()
    // looks at it just for TLS. The ServerFiles are read here and not kept. Throws
    // std::runtime_error when a certificate can't be loaded or the socket can't listen.
    TunnelProxy(const TemporaryPki::ServerFiles *tls, Password asked,
                const TemporaryPki::ServerFiles *after_challenge = nullptr)
        : context(tls ? server_context(*tls) : nullptr),
          later_context(after_challenge ? server_context(*after_challenge) : nullptr),
          password(asked)
    {
        // Port 0 lets the kernel pick a free one. getsockname() then overwrites address with the
        // real port, which url() hands out.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            // The destructor doesn't run for an object whose constructor throws, so the socket has
            // to be closed by hand. The two contexts are members already built and free
            // themselves.
            if (listener >= 0) {
                ::close(listener);
            }
            throw std::runtime_error("the proxy can't listen");
        }
        listen_port = ntohs(address.sin_port);
        // Last step on purpose: the worker reads the listener, the contexts and the password mode
        // without a lock, so they must be in place before it starts.
        worker = std::thread([this] { run(); });
    }

    ~TunnelProxy()
    {
        // The order matters: raise the flag, wait for the worker, then close the listener, which
        // the worker polls until it ends. An idle worker notices within about 50 ms. One that is
        // blocked reading from or writing to its client first has to run into the 5 second socket
        // timeout.
        stopping = true;
        worker.join();
        ::close(listener);
    }

    TunnelProxy(const TunnelProxy &) = delete;
    TunnelProxy &operator=(const TunnelProxy &) = delete;

    QString url() const
    {
        // Has no user name or password in it. Tests that need them insert "alice:secret@" after
        // the "://".
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(QLatin1String(context ? "https" : "http"))
            .arg(listen_port);
    }

    // How many CONNECTs it answered with 200.
    int tunnels() const { return opened.load(); }

private:
    static SSL_CTX *server_context(const TemporaryPki::ServerFiles &files)
    {
        // Loads the certificate file as a chain, the server's own certificate first and then any
        // intermediates. The unique_ptr frees the context if a step fails. On success release()
        // passes ownership to the member that the constructor is initialising.
        std::unique_ptr<SSL_CTX, ContextDeleter> made(SSL_CTX_new(TLS_server_method()));
        if (!made ||
            SSL_CTX_use_certificate_chain_file(made.get(), files.certificate_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(made.get(), files.key_file.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            throw std::runtime_error("the proxy's certificate can't be used");
        }
        return made.release();
    }

    // Takes the port in host byte order and cuts it to 16 bits, so a caller with a number from
    // outside must check its range itself, as serve() does.
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    // The worker's loop. Clients are served one after another, and a second one waits in the
    // listen queue until serve() returns. The 50 ms poll keeps the loop from blocking in
    // accept4(), where it would not see the stopping flag.
    void run()
    {
        while (!stopping) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1) {
                continue;
            }
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve(client);
                ::close(client);
            }
        }
    }

    void serve(int client)
    {
        // Bounds each blocking read and write on the client's socket, including those OpenSSL
        // makes underneath. Without it a silent client would hold the worker, and the destructor's
        // join() with it.
        const timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, SslDeleter> tls;
        if (context) {
            // The certificate is chosen per connection. The first connection gets context; once a
            // 407 has been sent, challenged is above 0 and the next connection gets later_context,
            // if there is one.
            tls.reset(
                SSL_new(challenged > 0 && later_context ? later_context.get() : context.get()));
            // A client that refuses the certificate ends here, because the handshake can't finish.
            // No CONNECT has been read at that point, so tunnels() doesn't change.
            if (!tls || SSL_set_fd(tls.get(), client) != 1 || SSL_accept(tls.get()) != 1) {
                return;
            }
        }
        // Gives TLS and plain sockets one interface: the number of bytes read, or 0 or less when
        // the peer has closed, failed or timed out. Callers treat the latter cases alike and give
        // up.
        const auto receive = [&](char *data, int size) {
            return tls ? SSL_read(tls.get(), data, size)
                       : static_cast<int>(::recv(client, data, static_cast<size_t>(size), 0));
        };
        // True when the whole text went out. MSG_NOSIGNAL turns a write to a closed plain
        // connection into an error, where the default would be a SIGPIPE that kills the test
        // process.
        const auto reply = [&](std::string_view data) {
            const int size = static_cast<int>(data.size());
            return tls ? SSL_write(tls.get(), data.data(), size) == size
                       : ::send(client, data.data(), data.size(), MSG_NOSIGNAL) == size;
        };
        std::array<char, 16384> buffer{};
        std::string head;
        // One round per request on this connection. The loop is left by a break when a tunnel may
        // be opened; a failed read or a closing 407 returns from the function.
        while (true) {
            // Collects bytes up to the blank line that ends the request head, however they are
            // split over reads. The limit is tested before appending, so head can grow to 8192 +
            // 16384 = 24576 bytes before the next read ends the connection. Bytes behind the blank
            // line aren't passed on, so the client has to wait for the 200 before it starts its
            // own handshake.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int got = receive(buffer.data(), static_cast<int>(buffer.size()));
                if (got <= 0 || head.size() > 8192) {
                    return;
                }
                head.append(buffer.data(), static_cast<size_t>(got));
            }
            // Just the presence of the header counts, its value isn't compared with anything. The
            // leading line break ties the match to the start of a header line.
            if (password == Password::NotAsked ||
                head.find("\r\nProxy-Authorization: ") != std::string::npos) {
                break;
            }
            // Counts over the life of the proxy, not per connection, which is how a later
            // connection knows that a challenge has taken place.
            ++challenged;
            const bool closing = password == Password::AskedClosingTheConnection;
            // Content-Length: 0 tells the client that the answer has no body, so on a kept
            // connection it can send its second CONNECT straight away.
            reply(closing ? std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                             "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                                             "Connection: close\r\nContent-Length: 0\r\n\r\n")
                          : std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                             "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                                             "Content-Length: 0\r\n\r\n"));
            if (closing) {
                return;
            }
            // The rejected request must go, or its blank line would be found again and the same
            // head answered with another 407 without reading.
            head.clear();
        }
        int port = 0;
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(
            std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d HTTP/1.", &port) == 1 ? port : 0);
        if (target < 0 || port <= 0 || port > 65535 ||
            ::connect(target, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            // Bad port, failed socket and refused connection share one answer. None of them counts
            // as a tunnel.
            reply(std::string_view("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
            if (target >= 0) {
                ::close(target);
            }
            return;
        }
        // Counted after the 200 has gone out in full and before any tunnelled byte is passed, so a
        // request that reached the service through the proxy has already been counted when the
        // test reads tunnels().
        if (reply(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"))) {
            ++opened;
            pass_bytes(tls.get(), client, target, receive, reply);
        }
        ::close(target);
    }

    // Relays until one side closes or fails, the proxy is stopped or 10 seconds are over. The two
    // callables are serve()'s lambdas, which refer to its local variables, so this must run while
    // serve() is still active. Closing the sockets is left to the callers.
    template <typename Receive, typename Reply>
    void pass_bytes(SSL *tls, int client, int target, Receive receive, Reply reply) const
    {
        std::array<char, 16384> buffer{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopping && std::chrono::steady_clock::now() < end) {
            // Rebuilt each round, so revents start at 0. When poll() is skipped below because of
            // pending TLS data, the target's side therefore counts as quiet and isn't read, which
            // could block.
            std::array<pollfd, 2> sides{{{client, POLLIN, 0}, {target, POLLIN, 0}}};
            // OpenSSL may have taken a whole record off the socket and handed out part of it.
            // poll() can't see the rest, so without this check those bytes would lie there until
            // the client sent more.
            const bool pending = tls && SSL_pending(tls) > 0;
            if (!pending && ::poll(sides.data(), sides.size(), 50) <= 0) {
                continue;
            }
            // Any event counts, not just POLLIN: after a hang-up or an error the read returns 0 or
            // less, and that ends the relay.
            if (pending || sides[0].revents != 0) {
                const int got = receive(buffer.data(), static_cast<int>(buffer.size()));
                if (got <= 0 ||
                    ::send(target, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    return;
                }
            }
            if (sides[1].revents != 0) {
                const ssize_t got = ::recv(target, buffer.data(), buffer.size(), 0);
                if (got <= 0 || !reply(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
                    return;
                }
            }
        }
    }

    // Null for a plain HTTP proxy; url() and serve() both take the scheme from that.
    std::unique_ptr<SSL_CTX, ContextDeleter> context;
    // Null when the same certificate is shown on all connections.
    std::unique_ptr<SSL_CTX, ContextDeleter> later_context;
    const Password password;
    int challenged = 0; // the worker's own
    int listener = -1;
    int listen_port = 0;
    std::atomic<bool> stopping{false};
    // Atomic because the worker counts while the test's thread reads it through tunnels().
    std::atomic<int> opened{0};
    std::thread worker;
};

enum class Authority
{
    None,
    Servers, // the CA that signed the loopback service's certificate
    Other,   // a CA that signed nothing the test serves
};

} // namespace

// Lets Qt Test carry the enum in data columns and QFETCH. The macro has to stand at global scope,
// hence its place after the unnamed namespace.
Q_DECLARE_METATYPE(Authority)

class TestTrustedStore : public QObject
{
    Q_OBJECT

private:
    // Pointers, because the certificates are made in initTestCase(), after the check that may skip
    // the whole test, and are released in cleanupTestCase().
    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<CertificateAuthority> other;
    std::unique_ptr<CertificateAuthority> intermediate; // signed by the server's CA
    std::unique_ptr<CertificateAuthority> expired;
    std::unique_ptr<TemporaryPki::ServerFiles> intermediate_leaf;  // sent alone
    std::unique_ptr<TemporaryPki::ServerFiles> intermediate_chain; // with the intermediate
    std::unique_ptr<TemporaryPki::ServerFiles> expired_leaf;
    std::unique_ptr<TemporaryPki::ServerFiles> other_leaf; // signed by the other CA
    QString hashed_file; // an authority put into the system's CA folder, if any
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    // None gives an empty text, which set_system_bundle() takes to mean that there should be no
    // file. Must not be called before initTestCase() has made the authorities.
    std::string pem_of(Authority authority) const
    {
        switch (authority) {
        case Authority::None:
            return {};
        case Authority::Servers:
            return pki->authority().own().certificate_pem;
        case Authority::Other:
            return other->own().certificate_pem;
        }
        return {};
    }

    std::unique_ptr<LoopbackHttpsServer> start_server() const
    {
        return start_server(pki->loopback());
    }

    static std::unique_ptr<LoopbackHttpsServer> start_server(const TemporaryPki::ServerFiles &files)
    {
        LoopbackHttpsServer::Options options;
        options.certificate_file = files.certificate_file;
        options.key_file = files.key_file;
        return std::make_unique<LoopbackHttpsServer>(options);
    }

private slots:
    // A skip in this slot skips the whole test class, and a failure here keeps the other slots
    // from running. So a kernel that refuses namespaces gives a skip, and a setup that went wrong
    // gives a failure.
    void initTestCase()
    {
        if (!kernel_refusal.isEmpty()) {
            QSKIP(qPrintable(kernel_refusal));
        }
        QVERIFY2(setup_failure.isEmpty(), qPrintable(setup_failure));
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
        other = std::make_unique<CertificateAuthority>("Other CA");
        // An intermediate needs CA:TRUE and keyCertSign, or verifiers would reject the
        // certificates it signs.
        CertificateOptions authority;
        authority.basic_constraints = "critical,CA:TRUE";
        authority.key_usage = "critical,keyCertSign,cRLSign";
        authority.extended_key_usage = "";
        const KeyAndCertificate middle = pki->authority().issue(authority);
        intermediate =
            std::make_unique<CertificateAuthority>(middle.key_pem, middle.certificate_pem);
        // The validity ran from 48 to 24 hours ago, so the authority has been expired for a day.
        // The leaf it issues below gets default options, which puts the lapsed dates on the
        // authority.
        CertificateOptions lapsed;
        lapsed.valid_from = std::chrono::hours(-48);
        lapsed.valid_until = std::chrono::hours(-24);
        expired = std::make_unique<CertificateAuthority>("Expired CA", lapsed);
        const KeyAndCertificate leaf = intermediate->issue(CertificateOptions{});
        intermediate_leaf =
            std::make_unique<TemporaryPki::ServerFiles>(pki->add("intermediate-leaf", leaf));
        // Same key and leaf as intermediate_leaf, so the two servers differ just in what they
        // send. The leaf comes first and its issuer after it, the order TLS uses.
        intermediate_chain = std::make_unique<TemporaryPki::ServerFiles>(pki->add(
            "intermediate-chain", {leaf.key_pem, leaf.certificate_pem + middle.certificate_pem}));
        expired_leaf = std::make_unique<TemporaryPki::ServerFiles>(
            pki->add("expired-leaf", expired->issue(CertificateOptions{})));
        other_leaf = std::make_unique<TemporaryPki::ServerFiles>(
            pki->add("other-leaf", other->issue(CertificateOptions{})));
        qInfo("system bundle: %s%s", qPrintable(system_bundle),
              system_folder_exists ? " (hidden under a tmpfs)" : " (its folder is missing)");
    }

    // Runs after each data row too, including one whose check returned early. https_proxy is
    // process-wide and would otherwise send the next test's requests to a proxy that is gone.
    void cleanup()
    {
        qunsetenv("https_proxy");
        // With the folder present, the tmpfs lies over it and this path is the test's own file.
        if (system_folder_exists) {
            QFile::remove(system_bundle);
        }
        if (!hashed_file.isEmpty()) {
            QFile::remove(hashed_file);
            hashed_file.clear();
        }
    }

    void cleanupTestCase()
    {
        // Reverse order of creation; pki goes last because the server files were registered
        // through it.
        other_leaf.reset();
        expired_leaf.reset();
        intermediate_chain.reset();
        intermediate_leaf.reset();
        expired.reset();
        intermediate.reset();
        other.reset();
        pki.reset();
    }

    // Built-in authorities are all a client built with them trusts: it needs
    // no system bundle, and one that is there changes nothing.
    void built_in_authorities_data()
    {
        QTest::addColumn<Authority>("built_in");
        QTest::addColumn<Authority>("system");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("no system bundle") << Authority::Servers << Authority::None << true;
        QTest::newRow("system bundle of another CA")
            << Authority::Servers << Authority::Other << true;
        // The row that catches a client which adds the system's bundle to its built-in set: such a
        // client would accept this server.
        QTest::newRow("only the system bundle trusts the server")
            << Authority::Other << Authority::Servers << false;
    }

    void built_in_authorities()
    {
        QFETCH(Authority, built_in);
        QFETCH(Authority, system);
        QFETCH(bool, accepted);
        if (system != Authority::None && !system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(system));
        auto server = start_server();
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(built_in))});

        // Two requests through the same client, so that whatever it keeps from the first can't
        // change the verdict on the second.
        for (int i = 0; i < 2; ++i) {
            const RequestOutcome outcome = service.ping(client_id);
            QVERIFY2(outcome.is_accepted() == accepted, qPrintable(outcome.description()));
            if (!accepted) {
                // A refusal has to come from the TLS check, before there is any HTTP answer, so no
                // status may be present.
                QVERIFY(!outcome.has_status());
                QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
            }
        }
    }

    // Whatever the built-in set holds (several authorities, a certificate
    // that is no authority, an expired one, an intermediate), it alone
    // decides, with the system's bundle missing or vouching for every server.
    void built_in_sets_data()
    {
        QTest::addColumn<QByteArray>("built_in");
        QTest::addColumn<QString>("chain");
        QTest::addColumn<bool>("accepted");

        const auto pem = [](const std::string &text) {
            return QByteArray::fromStdString(text);
        };
        const QByteArray root = pem(pki->authority().own().certificate_pem);
        const QByteArray middle = pem(intermediate->own().certificate_pem);
        const QByteArray lapsed = pem(expired->own().certificate_pem);
        const QByteArray unrelated = pem(other->own().certificate_pem);
        // Self-signed, no authority and for another host, so it can't vouch for the loopback
        // server in any way. The name ends in .invalid, which is reserved and never resolves.
        CertificateOptions elsewhere;
        elsewhere.hosts = {"elsewhere.invalid"};
        const QByteArray not_a_ca =
            pem(CertificateAuthority::self_signed(elsewhere).certificate_pem);

        // PEM blocks are simply joined. With the right one last, a client that loads just the
        // first block would fail this row.
        QTest::newRow("several, the server's last") << unrelated + lapsed + root << "leaf" << true;
        QTest::newRow("a server's certificate first") << not_a_ca + root << "leaf" << true;
        QTest::newRow("an expired authority first") << lapsed + root << "leaf" << true;
        QTest::newRow("only another authority") << unrelated << "leaf" << false;
        QTest::newRow("only a server's certificate") << not_a_ca << "leaf" << false;
        QTest::newRow("the server's authority, expired") << lapsed << "expired leaf" << false;
        // The built-in intermediate has to serve as the end of the chain by itself: its root is
        // neither built in nor sent.
        QTest::newRow("intermediate, the leaf sent alone") << middle << "intermediate leaf" << true;
        QTest::newRow("intermediate, the chain sent") << middle << "intermediate chain" << true;
        QTest::newRow("root, the chain sent") << root << "intermediate chain" << true;
        // The link between leaf and root is absent here. In the second pass of built_in_sets() the
        // system's bundle holds that very intermediate, and the request must still fail.
        QTest::newRow("root, the leaf sent alone") << root << "intermediate leaf" << false;
    }

    void built_in_sets()
    {
        QFETCH(QByteArray, built_in);
        QFETCH(QString, chain);
        QFETCH(bool, accepted);

        // Maps the names in the chain column to server files. at() throws for a name that isn't
        // listed, so a new row with a new name needs an entry here.
        const std::map<QString, const TemporaryPki::ServerFiles *> servers{
            {QStringLiteral("leaf"), &pki->loopback()},
            {QStringLiteral("intermediate leaf"), intermediate_leaf.get()},
            {QStringLiteral("intermediate chain"), intermediate_chain.get()},
            {QStringLiteral("expired leaf"), expired_leaf.get()}};
        auto server = start_server(*servers.at(chain));
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(), built_in});

        // Every authority above, and the server's own chain, in the system's bundle.
        const std::string everything =
            pki->authority().own().certificate_pem + intermediate->own().certificate_pem +
            expired->own().certificate_pem + other->own().certificate_pem;
        // Both passes use one client and one server and expect the same verdict: first without a
        // bundle, then with one that holds each authority in use.
        for (const bool system_vouches : {false, true}) {
            if (system_vouches && !system_folder_exists) {
                // Not a skip, since the pass without a bundle has already been checked.
                break;
            }
            set_system_bundle(system_vouches ? everything : std::string());
            const RequestOutcome outcome = service.ping(client_id);
            QVERIFY2(outcome.is_accepted() == accepted,
                     qPrintable(
                         QStringLiteral("system bundle %1: %2")
                             .arg(system_vouches ? "vouching" : "missing", outcome.description())));
            QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        }
    }

    // The system's hashed CA folder (Debian's /etc/ssl/certs, libcurl's
    // default CA folder) is no more trusted than its bundle.
    void built_in_authorities_ignore_system_folder()
    {
        if (!system_folder_exists) {
            QSKIP("no system CA folder to put an authority in");
        }
        const std::string &authority = pki->authority().own().certificate_pem;
        // Stored in the member before the file is opened, so that cleanup() removes it even if a
        // check below fails.
        hashed_file =
            QFileInfo(system_bundle).absolutePath() + QLatin1Char('/') + hashed_name(authority);
        QFile file(hashed_file);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        QCOMPARE(file.write(authority.data(), static_cast<qint64>(authority.size())),
                 static_cast<qint64>(authority.size()));
        // Needed because the object lives until the end of the test: without closing it, the
        // authority could still sit in Qt's write buffer while the requests run.
        file.close();
        // With no bundle, the hashed file is the one place in the system's store that vouches for
        // the server. The client is given the other CA, so accepting the server would mean that it
        // looked there.
        set_system_bundle({});

        auto server = start_server();
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(Authority::Other))});
        for (int i = 0; i < 2; ++i) {
            const RequestOutcome outcome = service.ping(client_id);
            QVERIFY2(!outcome.is_accepted(), qPrintable(outcome.description()));
            QVERIFY(!outcome.has_status());
        }
        QVERIFY(server->requests().empty());
    }

    // Without built-in authorities the system's bundle is the store: without
    // one, every request fails with one line that says which file is missing.
    void system_bundle_only_data()
    {
        QTest::addColumn<Authority>("system");
        QTest::newRow("no system bundle") << Authority::None;
        QTest::newRow("system bundle with the server's CA") << Authority::Servers;
    }

    void system_bundle_only()
    {
        QFETCH(Authority, system);
        if (system != Authority::None && !system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(system));
        auto server = start_server();
        // No third value, so this client has no built-in authorities and depends on the system's
        // bundle.
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString()});

        const RequestOutcome outcome = service.ping(client_id);
        if (system == Authority::Servers) {
            QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
            return;
        }
        qInfo("%s", qPrintable(outcome.description()));
        QVERIFY(!outcome.has_status());
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        // The client has to name the same path that libcurl reported in hide_system_store().
        QVERIFY2(outcome.description().contains(system_bundle), qPrintable(outcome.description()));
        QVERIFY(server->requests().empty());
    }

    // Through a proxy the service is still checked against the built-in
    // authorities alone, and an HTTPS proxy against the system's bundle alone
    // (here it holds the other CA): a proxy that only a built-in authority
    // vouches for is refused before any CONNECT.
    void through_a_proxy_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<bool>("password");
        QTest::addColumn<Authority>("system");
        QTest::addColumn<Authority>("proxy_signer");
        QTest::addColumn<Authority>("service_signer");
        QTest::addColumn<bool>("tunnelled");
        QTest::addColumn<bool>("accepted");

        // For plain HTTP rows proxy_signer isn't used, so None merely fills the column.
        QTest::newRow("HTTP proxy, no system bundle")
            << false << false << Authority::None << Authority::None << Authority::Servers << true
            << true;
        // Tunnelled but not accepted: the CONNECT succeeds and the TLS handshake with the service
        // inside the tunnel fails. The system's bundle vouches for that service, which must not
        // help.
        QTest::newRow("HTTP proxy, the service signed by the system's CA")
            << false << false << Authority::Other << Authority::None << Authority::Other << true
            << false;
        QTest::newRow("HTTPS proxy of the system's CA")
            << true << false << Authority::Other << Authority::Other << Authority::Servers << true
            << true;
        QTest::newRow("HTTPS proxy, the service signed by the system's CA")
            << true << false << Authority::Other << Authority::Other << Authority::Other << true
            << false;
        // The mirror image: the built-in set vouches for this proxy and the system's bundle
        // doesn't, so the handshake with the proxy fails and no CONNECT arrives.
        QTest::newRow("HTTPS proxy of a built-in CA")
            << true << false << Authority::Other << Authority::Servers << Authority::Servers
            << false << false;
        QTest::newRow("HTTPS proxy of the system's CA, asking for a password")
            << true << true << Authority::Other << Authority::Other << Authority::Servers << true
            << true;
        QTest::newRow("HTTPS proxy asking for a password, the service signed by the system's CA")
            << true << true << Authority::Other << Authority::Other << Authority::Other << true
            << false;
        QTest::newRow("HTTPS proxy of a built-in CA, asking for a password")
            << true << true << Authority::Other << Authority::Servers << Authority::Servers << false
            << false;
    }

    void through_a_proxy()
    {
        QFETCH(bool, https);
        QFETCH(bool, password);
        QFETCH(Authority, system);
        QFETCH(Authority, proxy_signer);
        QFETCH(Authority, service_signer);
        QFETCH(bool, tunnelled);
        QFETCH(bool, accepted);
        if (system != Authority::None && !system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(system));
        // Servers selects the certificate signed by the service's CA; the other two values select
        // the one signed by the other CA.
        const auto files = [&](Authority signer) {
            return signer == Authority::Servers ? &pki->loopback() : other_leaf.get();
        };
        auto server = start_server(*files(service_signer));
        TunnelProxy proxy(https ? files(proxy_signer) : nullptr,
                          password ? TunnelProxy::Password::AskedKeepingTheConnection
                                   : TunnelProxy::Password::NotAsked);
        const QString user = password ? QStringLiteral("alice:secret@") : QString();
        qputenv("https_proxy", proxy.url().replace(QStringLiteral("://"), "://" + user).toUtf8());
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(Authority::Servers))});

        const RequestOutcome outcome = service.ping(client_id);
        QVERIFY2(outcome.is_accepted() == accepted, qPrintable(outcome.description()));
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        // Tells the two kinds of refusal apart: one at the proxy leaves the count at 0, one at the
        // service comes after a tunnel was opened. In both cases the service has seen no request.
        QCOMPARE(proxy.tunnels() > 0, tunnelled);
        QCOMPARE(server->requests().size(), size_t(accepted ? 1 : 0));
    }

    // Every connection to an HTTPS proxy is checked against the system's
    // bundle alone, the one after a 407 too: there a certificate that only
    // a built-in authority vouches for is refused.
    void https_proxy_reconnected_after_password_request()
    {
        if (!system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(Authority::Other));
        auto server = start_server();
        // The first connection shows a certificate that the system's bundle vouches for, gets its
        // 407 and is closed. The second shows one from the built-in CA and must fail in the
        // handshake.
        TunnelProxy proxy(other_leaf.get(), TunnelProxy::Password::AskedClosingTheConnection,
                          &pki->loopback());
        qputenv("https_proxy",
                proxy.url()
                    .replace(QStringLiteral("://"), QStringLiteral("://alice:secret@"))
                    .toUtf8());
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(Authority::Servers))});

        const RequestOutcome outcome = service.ping(client_id);
        QVERIFY2(!outcome.is_accepted(), qPrintable(outcome.description()));
        QVERIFY(!outcome.has_status());
        // Had the second certificate been accepted, the CONNECT with the password would have been
        // answered with 200 and counted here.
        QCOMPARE(proxy.tunnels(), 0);
        QVERIFY(server->requests().empty());
    }

    // An HTTPS proxy belongs to the network and is verified against the
    // system's store even in a client with built-in authorities: without a
    // bundle, the request fails with one line that names the missing file
    // and not the proxy's password.
    void https_proxy_without_system_bundle()
    {
        // The process id makes the text distinctive, so finding it in the message below would mean
        // that the password leaked into it. No bundle is set up here: the tmpfs starts empty and
        // cleanup() removes what an earlier test wrote.
        const QString password = QStringLiteral("proxy-secret-%1").arg(::getpid());
        auto proxy = start_server(); // speaks TLS: it is never asked to tunnel
        auto server = start_server();
        const QString proxy_url =
            QStringLiteral("https://alice:%1@127.0.0.1:%2").arg(password).arg(proxy->port());
        qputenv("https_proxy", proxy_url.toUtf8());
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(Authority::Servers))});

        const RequestOutcome outcome = service.ping(client_id);
        qInfo("%s", qPrintable(outcome.description()));
        QVERIFY(!outcome.has_status());
        QVERIFY(!outcome.description().isEmpty());
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        QVERIFY2(outcome.description().contains(system_bundle), qPrintable(outcome.description()));
        QVERIFY(!outcome.description().contains(password));
        // Not even a connection may reach the service: the client must not go around a proxy that
        // it can't verify.
        QCOMPARE(server->accepted_connections(), 0);
        QVERIFY(proxy->requests().empty());
    }
};

int main(int argc, char *argv[])
{
    // Comes before QCoreApplication, which could bring threads with it. A failure doesn't end the
    // program here; it waits in the globals until initTestCase() reports it through Qt Test.
    hide_system_store();
    QCoreApplication app(argc, argv);
    TestTrustedStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_trusted_store.moc"
