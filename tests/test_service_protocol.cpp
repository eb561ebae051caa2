/*
 * Tests a service client against a real HTTPS server on loopback, checking what goes over the
 * wire, how answers and failures turn into outcomes, and which certificate authorities are
 * trusted. A test usually starts its own server with a certificate from a shared temporary PKI,
 * builds a client from an endpoint that names the server's URL and an authority, sends a request,
 * then compares the outcome with what the server recorded. The trusted-store tests go a level
 * lower and drive libcurl or bare OpenSSL contexts directly. The PKI is created before the first
 * test and dropped after the last, and expected counts rely on no server being reused between
 * rows.
 */
#include "certificates.h"
#include "https_server.h"
#include "service_protocol.h"
#include "session_environment.h"
#include "trusted_store.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lets a data table carry the operation as a column, so that one test body can run for several
// operations; send() turns the value back into a call.
enum class Request
{
    Connect,
    Ping,
    Disconnect
};

const char *const CONNECT_PATH = WindowDriver::CONNECT_PATH;
const char *const PING_PATH = WindowDriver::PING_PATH;
const char *const DISCONNECT_PATH = WindowDriver::DISCONNECT_PATH;

// The switch has no default, so a compiler that checks enum switches can point out a value added
// without a case. The failed outcome after it covers a value outside the enum, and gives the
// function a result on that path.
RequestOutcome send(ServiceProtocol &service, Request request, const QString &client_id)
{
    switch (request) {
    case Request::Connect:
        return service.connect_client(client_id);
    case Request::Ping:
        return service.ping(client_id);
    case Request::Disconnect:
        return service.disconnect_client(client_id);
    }
    return RequestOutcome::failed(QStringLiteral("unknown request"));
}

struct CertificateDeleter
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};

struct ContextDeleter
{
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};

// Returns a certificate the caller owns, or null if the text can't be parsed. The caller here
// hands it to a unique_ptr with CertificateDeleter and checks it for null before use.
X509 *read_certificate(const std::string &pem)
{
    // The BIO reads straight from the string's buffer without copying it, so the string has to
    // live until the BIO is freed, which happens before the return.
    BIO *input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *certificate = input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
    // BIO_free accepts null, so a failed allocation needs no separate path.
    BIO_free(input);
    return certificate;
}

// How many certificates the context's store holds.
int authorities_in(SSL_CTX *context)
{
    // The "get1" call returns a new list holding a reference to each certificate. Both the list
    // and the references have to be released, which is why the list is freed with sk_X509_pop_free
    // and not sk_X509_free.
    STACK_OF(X509) *certificates = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(context));
    // A failed call gives -1, which can't be mistaken for an empty store's 0.
    const int count = certificates ? sk_X509_num(certificates) : -1;
    sk_X509_pop_free(certificates, X509_free);
    return count;
}

struct EasyDeleter
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

// libcurl takes any return value other than the number of bytes offered as a write error and ends
// the transfer. Without a callback it would write the body to standard output.
size_t discard(char * /*data*/, size_t size, size_t count, void * /*user_data*/)
{
    return size * count;
}

// A loopback port with nobody listening on it.
int closed_port()
{
    // The address is zeroed, so bind is asked for port 0 and the kernel picks a free one.
    // getsockname reads that port back, and closing the socket leaves nothing to accept a
    // connection there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    // The kernel reports the port in network byte order, so it is converted before it goes into a
    // URL.
    return ntohs(address.sin_port);
}

} // namespace

// Qt needs these registrations to store the two types in test data columns. The macro specialises
// a Qt template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Reply)

class TestServiceProtocol : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests, and its authority signs the loopback certificate. It exists only
    // between initTestCase and cleanupTestCase, so nothing may use it in a constructor.
    std::unique_ptr<TemporaryPki> pki;
    // One random id serves the whole run. It is made without braces so that it can appear
    // unescaped in a query string, where wire_form compares it literally.
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    // The caller owns the server. A new one for each test row means that the recorded requests and
    // connections belong to that row alone, which the exact counts depend on.
    std::unique_ptr<LoopbackHttpsServer> start_server(const TemporaryPki::ServerFiles &files) const
    {
        LoopbackHttpsServer::Options options;
        options.certificate_file = files.certificate_file;
        options.key_file = files.key_file;
        return std::make_unique<LoopbackHttpsServer>(options);
    }

    // Leaves ca_certificates unset, so the CA file decides whom to trust. Unset and empty are
    // different here: unusable_built_in_set_fails_closed sets an empty array and expects each
    // request to fail although the file is still named.
    ServiceEndpoint endpoint_for(const LoopbackHttpsServer &server) const
    {
        return {QString::fromStdString(server.base_url()), QString::fromStdString(pki->ca_file())};
    }

private slots:
    void initTestCase()
    {
        // libcurl takes proxies from environment variables, and one left in place could send the
        // loopback requests elsewhere. This has to come before the first request.
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
    }

    void cleanupTestCase() { pki.reset(); }

    void wire_form_data()
    {
        // Qt Test runs a "_data" slot before the slot it is named after. Values are streamed in
        // the order the columns are added, and QFETCH finds them by name and type, so a renamed or
        // retyped column has to change in both slots.
        QTest::addColumn<Request>("request");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("has_body");

        QTest::newRow("connect") << Request::Connect << "POST" << CONNECT_PATH << true;
        QTest::newRow("ping") << Request::Ping << "GET" << PING_PATH << false;
        QTest::newRow("disconnect") << Request::Disconnect << "POST" << DISCONNECT_PATH << true;
    }

    void wire_form()
    {
        QFETCH(Request, request);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, has_body);

        // The reply sets a cookie for the whole site. A client that kept cookies between calls
        // would send it back with the second request, and the cookie check below would fail.
        auto server = start_server(pki->loopback());
        Reply with_cookie = Reply::with_status(200);
        with_cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
        server->set_reply(path.toStdString(), with_cookie);
        ServiceProtocol service(endpoint_for(*server));

        // Twice: the second request must carry nothing from the first, though
        // the server would keep the first connection open for it.
        QCOMPARE(send(service, request, client_id).status(), 200L);
        QCOMPARE(send(service, request, client_id).status(), 200L);

        const auto seen = server->requests();
        QCOMPARE(seen.size(), size_t(2));
        // Two requests over two connections show that no connection was reused. No resumed session
        // shows that the second TLS handshake didn't build on the first either.
        QCOMPARE(server->accepted_connections(), 2);
        QCOMPARE(server->resumed_sessions(), 0);
        for (const RecordedRequest &r : seen) {
            QCOMPARE(QString::fromStdString(r.method), method);
            QCOMPARE(QString::fromStdString(r.path), path);
            QCOMPARE(QString::fromStdString(r.version), QStringLiteral("HTTP/1.1"));
            QVERIFY(!r.has_header("cookie"));
            QVERIFY(!r.has_header("user-agent"));
            // Collecting the names lets the test compare the whole set, so an extra header added
            // by libcurl or the client fails the test just as a missing one does.
            std::set<std::string> names;
            for (const auto &header : r.headers) {
                names.insert(header.first);
            }
            if (has_body) {
                QCOMPARE(r.query, std::string());
                QCOMPARE(r.header("content-type"), std::string("application/json"));
                // The extra parentheses keep the commas inside the braces from being read as
                // separate macro arguments.
                QCOMPARE(names, (std::set<std::string>{"host", "accept", "content-type",
                                                       "content-length"}));
                QJsonParseError error{};
                const QJsonDocument body =
                    QJsonDocument::fromJson(QByteArray::fromStdString(r.body), &error);
                QCOMPARE(error.error, QJsonParseError::NoError);
                QVERIFY(body.isObject());
                // Comparing the full key list, and not just looking up client_id, also rejects any
                // additional field in the body.
                QCOMPARE(body.object().keys(), QStringList{QStringLiteral("client_id")});
                QCOMPARE(body.object().value(QStringLiteral("client_id")).toString(), client_id);
            } else {
                // The ping carries its id in the query, and the match is exact, so a further
                // parameter would fail as well.
                QCOMPARE(QString::fromStdString(r.query), QStringLiteral("client_id=") + client_id);
                QVERIFY(r.body.empty());
                QCOMPARE(names, (std::set<std::string>{"host", "accept"}));
            }
        }
    }

    void status_outcomes_data()
    {
        QTest::addColumn<Request>("request");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("accepted");

        // Nothing is expected to answer at either target. A client that followed the redirect
        // would lose the 302 or 301, and status_outcomes would see a different result.
        Reply redirect = Reply::with_status(302);
        redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
        Reply plain_redirect = Reply::with_status(301);
        plain_redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
        // Each request gets nine fixed rows and four interim ones (100 and 103, each before 200
        // and 404), so the two requests make 26 rows in all.
        const struct
        {
            Request request;
            const char *name;
        } requests[] = {{Request::Connect, "connect"}, {Request::Ping, "ping"}};
        for (const auto &r : requests) {
            // Returns a reference so that the caller can stream the columns into the row just
            // added. The name combines both parts, as in "ping 404".
            const auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s %s", r.name, what);
            };
            // Only the status counts: a 200 is accepted whatever its body says, while 201 and 204
            // are rejected although they are success codes in HTTP.
            row("200 empty body") << r.request << Reply::with_status(200) << true;
            row("200 malformed body") << r.request << Reply::with_status(200, "{not json") << true;
            row("200 error body") << r.request << Reply::with_status(200, R"({"status":"error"})")
                                  << true;
            row("201") << r.request << Reply::with_status(201) << false;
            row("204") << r.request << Reply::with_status(204) << false;
            row("302 not followed") << r.request << redirect << false;
            row("301 to http not followed") << r.request << plain_redirect << false;
            row("404") << r.request << Reply::with_status(404) << false;
            row("500") << r.request << Reply::with_status(500) << false;
            // Interim answers come before the real one and never count.
            for (const int interim : {100, 103}) {
                for (const int final_status : {200, 404}) {
                    Reply reply = Reply::with_status(final_status);
                    // Not `= {interim}`: GCC 14 under the sanitizers calls that copy
                    // out of bounds (-Warray-bounds).
                    reply.interim.push_back(interim);
                    // The final status alone sets the expectation: "connect 103 then 200" is
                    // accepted, "connect 103 then 404" is not.
                    QTest::addRow("%s %d then %d", r.name, interim, final_status)
                        << r.request << reply << (final_status == 200);
                }
            }
        }
    }

    void status_outcomes()
    {
        QFETCH(Request, request);
        QFETCH(Reply, reply);
        QFETCH(bool, accepted);

        auto server = start_server(pki->loopback());
        // The handler ignores the request, so the row's reply is given on whichever path the
        // operation uses.
        server->set_handler([reply](const RecordedRequest &) { return reply; });
        ServiceProtocol service(endpoint_for(*server));

        const RequestOutcome outcome = send(service, request, client_id);
        // A rejected answer still has a status. That separates a server that said no from one that
        // never answered, where has_status() is false.
        QVERIFY(outcome.has_status());
        QCOMPARE(outcome.status(), static_cast<long>(reply.status));
        QCOMPARE(outcome.is_accepted(), accepted);
        // Exactly one request shows that a 404 or 500 isn't retried.
        QCOMPARE(server->requests().size(), size_t(1));
    }

    // A body is never read, so not even an endless one holds the caller up.
    void body_is_never_waited_for()
    {
        auto server = start_server(pki->loopback());
        server->set_reply(PING_PATH, Reply::of_kind(Reply::Kind::EndlessBody));
        ServiceProtocol service(endpoint_for(*server));

        QElapsedTimer clock;
        clock.start();
        // The call blocks until the outcome is known, so the clock covers the whole request.
        const RequestOutcome outcome = service.ping(client_id);
        QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
        // Within the request's 4.5 s, written out here, not taken from the code.
        QVERIFY2(clock.elapsed() < 4500, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    }

    // Built-in authorities are the only ones trusted: the system's store and
    // any file are out of play.
    void built_in_authorities_data()
    {
        QTest::addColumn<bool>("own_ca");
        QTest::newRow("the server's CA") << true;
        QTest::newRow("another CA") << false;
    }

    void built_in_authorities()
    {
        QFETCH(bool, own_ca);
        auto server = start_server(pki->loopback());
        // A freshly made authority that signed nothing the server presents, so trusting it alone
        // must not be enough.
        const CertificateAuthority stranger("Unknown CA");
        const std::string pem =
            own_ca ? pki->authority().own().certificate_pem : stranger.own().certificate_pem;
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem)});

        const RequestOutcome outcome = service.connect_client(client_id);
        QCOMPARE(outcome.is_accepted(), own_ca);
        // With the wrong authority the handshake fails before any HTTP answer, so the status is
        // missing altogether and not merely unfavourable.
        QCOMPARE(outcome.has_status(), own_ca);
    }

    // Built-in authorities that trust nothing fail every request before a
    // connection is made, whatever file or store could have trusted the
    // server instead.
    void unusable_built_in_set_fails_closed_data()
    {
        // The message column is only a fragment to be found in the description, so the wording
        // around it can change.
        QTest::addColumn<QByteArray>("pem");
        QTest::addColumn<QString>("message");

        QTest::newRow("empty") << QByteArray() << "no certificate authority is built in";
        QTest::newRow("no certificate")
            << QByteArray("<html>404 Not Found</html>\n") << "holds no certificate authority";
        // This row has the PEM markers around invalid content, while the row before has no markers
        // at all, so the two reach different messages. The backslash between the question marks
        // keeps them from forming a trigraph, which older language standards would turn into a
        // backslash.
        QTest::newRow("malformed certificate")
            << QByteArray("-----BEGIN CERTIFICATE-----\n?\?/\n-----END CERTIFICATE-----\n")
            << "can't be read";
    }

    void unusable_built_in_set_fails_closed()
    {
        QFETCH(QByteArray, pem);
        QFETCH(QString, message);

        auto server = start_server(pki->loopback());
        // The file names the server's own CA; the built-in set still decides.
        ServiceEndpoint endpoint = endpoint_for(*server);
        endpoint.ca_certificates = pem;
        ServiceProtocol service(endpoint);

        // All three go through the same service object, so the failure has to hold for later
        // requests too and not just the first.
        for (const Request request : {Request::Connect, Request::Ping, Request::Disconnect}) {
            const RequestOutcome outcome = send(service, request, client_id);
            QVERIFY(!outcome.has_status());
            QVERIFY2(outcome.description().contains(message), qPrintable(outcome.description()));
            QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        }
        // Counting connections, not requests, shows that the client gave up before it even reached
        // the server.
        QCOMPARE(server->accepted_connections(), 0);
    }

    // The built-in authorities are parsed on the first request and the same
    // store serves every later connection.
    void built_in_store_parsed_once()
    {
        auto server = start_server(pki->loopback());
        ServiceProtocol service(
            {QString::fromStdString(server->base_url()), QString(),
             QByteArray::fromStdString(pki->authority().own().certificate_pem)});
        // The counter is static and other tests raise it too, so only the difference means
        // anything. It is read after the service is built: parsing in the constructor would make
        // the difference 0 and fail the test.
        const int parsed_before = TrustedStore::stores_parsed();

        const int requests = 6;
        for (int i = 0; i < requests; ++i) {
            const RequestOutcome outcome = service.ping(client_id);
            QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
        }
        // Six pings make six connections, yet the parse count rises by one. The first check
        // matters because a single reused connection would make the second one prove little.
        QCOMPARE(server->accepted_connections(), requests);
        QCOMPARE(TrustedStore::stores_parsed() - parsed_before, 1);
    }

    // The store goes to the service's TLS context and to no context made
    // before an HTTPS proxy's tunnel is up (the proxy's); a context left
    // alone keeps what libcurl loaded for it, which for the service is only
    // the first built-in authority (here one that did not sign the server's
    // certificate). Told of an HTTPS proxy that isn't there, the store
    // leaves the service's context alone: no CONNECT was answered.
    void built_in_store_skips_proxy_contexts_data()
    {
        // The result is held as a plain int, which Qt can store in a column without registering
        // libcurl's enum.
        QTest::addColumn<bool>("https_proxy");
        QTest::addColumn<int>("result");
        QTest::newRow("no proxy") << false << int(CURLE_OK);
        QTest::newRow("the service's taken for the proxy's")
            << true << int(CURLE_PEER_FAILED_VERIFICATION);
    }

    void built_in_store_skips_proxy_contexts()
    {
        QFETCH(bool, https_proxy);
        QFETCH(int, result);

        auto server = start_server(pki->loopback());
        server->set_reply(PING_PATH, Reply::with_status(200));
        const CertificateAuthority first("First CA");
        // The order matters. The authority that signed the server's certificate comes second, so a
        // context holding only the first one can't verify the server, and success proves that the
        // whole store was installed.
        TrustedStore store(QByteArray::fromStdString(first.own().certificate_pem +
                                                     pki->authority().own().certificate_pem));
        QVERIFY2(store.failure().isEmpty(), qPrintable(store.failure()));
        store.set_https_proxy(https_proxy);

        // Declared after the store, so it is destroyed first and the handle never outlives the
        // store installed in it.
        const std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        QVERIFY(curl);
        const std::string url = server->base_url() + PING_PATH;
        QCOMPARE(curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
        // Bounds the transfer, so that a stuck handshake fails the test and doesn't hang it.
        QCOMPARE(curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 4500L), CURLE_OK);
        QCOMPARE(curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
        QCOMPARE(store.install(curl.get()), CURLE_OK);
        QCOMPARE(int(curl_easy_perform(curl.get())), result);
        // Without a proxy the transfer succeeds and one request arrives. In the other row
        // verification fails during the handshake, so the server sees none.
        QCOMPARE(server->requests().size(), size_t(result == CURLE_OK ? 1 : 0));
    }

    // Each TLS context gets a store of its own with the built-in authorities:
    // what libcurl adds to one context afterwards (it loads an HTTPS proxy's
    // system store into that proxy's context) never reaches the next.
    void built_in_store_is_never_shared_between_contexts()
    {
        // A second, unrelated PKI supplies a certificate that can be told apart from the built-in
        // one.
        const TemporaryPki other;
        TrustedStore store(QByteArray::fromStdString(pki->authority().own().certificate_pem));
        QVERIFY2(store.failure().isEmpty(), qPrintable(store.failure()));
        const std::unique_ptr<X509, CertificateDeleter> foreign(
            read_certificate(other.authority().own().certificate_pem));
        QVERIFY(foreign);

        // Bare OpenSSL contexts stand in for the ones libcurl would make, so what each holds can
        // be counted directly.
        const std::unique_ptr<SSL_CTX, ContextDeleter> first(SSL_CTX_new(TLS_client_method()));
        QVERIFY(store.give_to(first.get()));
        QCOMPARE(authorities_in(first.get()), 1);
        // The store takes its own reference, so the unique_ptr still owns the certificate. The
        // first context now holds two; if its store were shared, the second context would also
        // count two below.
        QCOMPARE(X509_STORE_add_cert(SSL_CTX_get_cert_store(first.get()), foreign.get()), 1);

        const std::unique_ptr<SSL_CTX, ContextDeleter> second(SSL_CTX_new(TLS_client_method()));
        QVERIFY(store.give_to(second.get()));
        QCOMPARE(authorities_in(second.get()), 1);

        // What a context held already is dropped: libcurl filled it from its
        // own settings, which may name the system's bundle.
        const std::unique_ptr<SSL_CTX, ContextDeleter> third(SSL_CTX_new(TLS_client_method()));
        QCOMPARE(X509_STORE_add_cert(SSL_CTX_get_cert_store(third.get()), foreign.get()), 1);
        QVERIFY(store.give_to(third.get()));
        // Adding to the existing store instead of replacing it would give two here.
        QCOMPARE(authorities_in(third.get()), 1);
    }

    // A caller's shorter limit holds for the whole request.
    void shorter_limit()
    {
        auto server = start_server(pki->loopback());
        // The server is reachable and trusted but stays silent, so only the time limit can end the
        // request.
        server->set_reply(PING_PATH, Reply::of_kind(Reply::Kind::NeverAnswer));
        ServiceProtocol service(endpoint_for(*server));

        QElapsedTimer clock;
        clock.start();
        const RequestOutcome outcome = service.ping(client_id, std::chrono::milliseconds(1000));
        // Read once, before the checks, so that the value tested is also the value printed.
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!outcome.has_status());
        // Most of the second is used (libcurl's own limit ends the transfer a
        // little before the deadline, and its timer may fire a millisecond
        // early), and the limit holds.
        QVERIFY2(elapsed >= 850 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("server_kind");
        QTest::addColumn<Request>("request");

        // Five kinds for two requests, plus the disconnect row below, make eleven rows. The names
        // are also the keys that failures() compares, so a misspelt kind would silently run as
        // "stalled", which has no branch of its own.
        for (const char *kind : {"refused", "untrusted", "other host", "system store", "stalled"}) {
            QTest::addRow("%s connect", kind) << kind << Request::Connect;
            QTest::addRow("%s ping", kind) << kind << Request::Ping;
        }
        QTest::addRow("stalled disconnect") << "stalled" << Request::Disconnect;
    }

    void failures()
    {
        QFETCH(QString, server_kind);
        QFETCH(Request, request);

        // The default is a valid certificate from the trusted authority. Each kind then changes
        // one thing, so a failure can be put down to that change.
        TemporaryPki::ServerFiles files = pki->loopback();
        CertificateAuthority stranger("Unknown CA");
        if (server_kind == QLatin1String("untrusted")) {
            // The endpoint still names the shared PKI's CA file, so a certificate signed by this
            // stranger has no trusted issuer.
            files = pki->add("untrusted", stranger.issue(CertificateOptions{}));
        } else if (server_kind == QLatin1String("other host")) {
            CertificateOptions other;
            // The right authority signs this one, so the chain is valid and only the host name
            // check can reject it.
            other.hosts = {"other.example"};
            files = pki->add("other-host", pki->authority().issue(other));
        }
        auto server = start_server(files);
        // No path ever answers. If verification wrongly let a request through, it would be
        // recorded and stall, and the check for an empty request list would catch it.
        server->set_reply(CONNECT_PATH, Reply::of_kind(Reply::Kind::NeverAnswer));
        server->set_reply(PING_PATH, Reply::of_kind(Reply::Kind::NeverAnswer));
        server->set_reply(DISCONNECT_PATH, Reply::of_kind(Reply::Kind::NeverAnswer));
        ServiceEndpoint endpoint = endpoint_for(*server);
        if (server_kind == QLatin1String("refused")) {
            // The server keeps running but the client is pointed away from it, which leaves its
            // request list empty as the last check expects.
            endpoint.base_url = QStringLiteral("https://127.0.0.1:%1").arg(closed_port());
        } else if (server_kind == QLatin1String("system store")) {
            // With the file name gone, nothing in the endpoint vouches for the temporary
            // authority, so the request has to fail.
            endpoint.ca_bundle.clear();
        }
        ServiceProtocol service(endpoint);

        QElapsedTimer clock;
        clock.start();
        const RequestOutcome outcome = send(service, request, client_id);
        const qint64 elapsed = clock.elapsed();

        QVERIFY(!outcome.has_status());
        QVERIFY(!outcome.is_accepted());
        // Each failure has to explain itself in a single line of text.
        QVERIFY(!outcome.description().isEmpty());
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        // Allows half a second beyond the request's 4.5 s limit, which the stalled rows use up.
        QVERIFY2(elapsed <= 5000, qPrintable(QString::number(elapsed)));
        qInfo("%s (%lld ms)", qPrintable(outcome.description()), elapsed);
        // The stalled rows are left out because their handshake succeeds and the request may well
        // reach the server.
        if (server_kind != QLatin1String("stalled")) {
            // Verification fails before a single byte of the request is sent.
            QVERIFY(server->requests().empty());
        }
    }
};

// Provides a main() with a QCoreApplication, so the tests need no display. The moc output is
// included afterwards because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestServiceProtocol)
#include "test_service_protocol.moc"
