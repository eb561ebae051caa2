// Fetching the PAC script: real HTTP and HTTPS servers on loopback, real
// files, and the limits a script from the network is held to.

#include "certificates.h"
#include "https_server.h"
#include "pac_script_fetch.h"
#include "session_environment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = PacScriptCache::Clock;
using std::chrono::milliseconds;

// The limit written out here, not taken from the code it checks.
constexpr int MEBIBYTE = 1048576;
const std::string SCRIPT = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
const char *const PAC_PATH = "/proxy.pac";

Clock::time_point in_seconds(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds);
}

// A script of exactly `size` bytes.
std::string script_of_size(int size)
{
    std::string bytes(static_cast<std::size_t>(size), ' ');
    bytes.replace(0, SCRIPT.size(), SCRIPT);
    return bytes;
}

std::string hex(std::size_t number)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%zx", number);
    return digits;
}

QByteArray describe(const PacScriptCache::Script &script)
{
    return QByteArray::fromStdString(script.failure) + " (libcurl code " +
           QByteArray::number(script.transfer_error) + ")";
}

} // namespace

class TestPacScriptFetch : public QObject
{
    Q_OBJECT

    std::unique_ptr<TemporaryPki> pki;

    std::unique_ptr<LoopbackHttpsServer> server(LoopbackHttpsServer::Transport transport)
    {
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki->loopback().certificate_file;
        options.key_file = pki->loopback().key_file;
        options.transport = transport;
        return std::make_unique<LoopbackHttpsServer>(options);
    }
    std::unique_ptr<LoopbackHttpsServer> http_server()
    {
        return server(LoopbackHttpsServer::Transport::Plain);
    }
    std::unique_ptr<LoopbackHttpsServer> https_server()
    {
        return server(LoopbackHttpsServer::Transport::Tls);
    }
    static std::string http_url(const LoopbackHttpsServer &server, const char *path = PAC_PATH)
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    static std::string https_url(const LoopbackHttpsServer &server, const char *path = PAC_PATH)
    {
        return server.base_url() + path;
    }
    static int requests(const LoopbackHttpsServer &server, const char *path = PAC_PATH)
    {
        return static_cast<int>(server.requests_to(path).size());
    }

private slots:
    void initTestCase() { pki = std::make_unique<TemporaryPki>(); }
    void cleanupTestCase() { pki.reset(); }

    void http_answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("size");
        // How the body's end is shown: "length" (Content-Length), "close"
        // (the connection closes), "chunked", or "announced" (a length of
        // 2 MiB announced, a few bytes sent).
        QTest::addColumn<QString>("framing");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<QString>("failure_names"); // what the failure must name

        const int script = static_cast<int>(SCRIPT.size());
        QTest::newRow("200") << 200 << script << "length" << true << "";
        QTest::newRow("200 without a length") << 200 << script << "close" << true << "";
        QTest::newRow("200 chunked") << 200 << script << "chunked" << true << "";
        QTest::newRow("404") << 404 << script << "length" << false << "404";
        QTest::newRow("500") << 500 << 0 << "length" << false << "500";
        QTest::newRow("204") << 204 << 0 << "length" << false << "204";
        QTest::newRow("302 without a location") << 302 << 0 << "length" << false << "302";
        QTest::newRow("200 with no body") << 200 << 0 << "length" << false << "empty";
        QTest::newRow("exactly 1 MiB") << 200 << MEBIBYTE << "length" << true << "";
        QTest::newRow("exactly 1 MiB without a length") << 200 << MEBIBYTE << "close" << true << "";
        QTest::newRow("exactly 1 MiB chunked") << 200 << MEBIBYTE << "chunked" << true << "";
        QTest::newRow("1 MiB + 1") << 200 << MEBIBYTE + 1 << "length" << false << "1 MiB";
        QTest::newRow("1 MiB + 1 without a length")
            << 200 << MEBIBYTE + 1 << "close" << false << "1 MiB";
        QTest::newRow("1 MiB + 1 chunked") << 200 << MEBIBYTE + 1 << "chunked" << false << "1 MiB";
        QTest::newRow("2 MiB announced") << 200 << script << "announced" << false << "1 MiB";
        QTest::newRow("404 over 1 MiB") << 404 << MEBIBYTE + 1 << "length" << false << "404";
    }
    void http_answers()
    {
        QFETCH(int, status);
        QFETCH(int, size);
        QFETCH(QString, framing);
        QFETCH(bool, fetched);
        QFETCH(QString, failure_names);

        auto http = http_server();
        const std::string body = size == 0 ? std::string() : script_of_size(size);
        const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
        Reply reply = Reply::with_status(status, body);
        if (framing == QLatin1String("close")) {
            reply = Reply::of_kind(Reply::Kind::Raw);
            reply.raw = status_line + "Connection: close\r\n\r\n" + body;
        } else if (framing == QLatin1String("chunked")) {
            reply = Reply::of_kind(Reply::Kind::Raw);
            reply.raw = status_line + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                        hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
        } else if (framing == QLatin1String("announced")) {
            reply = Reply::of_kind(Reply::Kind::Raw);
            reply.raw = status_line + "Content-Length: " + std::to_string(2 * MEBIBYTE) +
                        "\r\nConnection: close\r\n\r\n" + body;
        }
        reply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
        http->set_reply(PAC_PATH, reply);

        PacScriptCache cache;
        const PacScriptCache::Script script = cache.get(http_url(*http), in_seconds(20));
        QCOMPARE(requests(*http), 1);
        if (fetched) {
            QVERIFY2(script.ok(), describe(script).constData());
            QCOMPARE(script.bytes.size(), body.size());
            QVERIFY(script.bytes == body);
            return;
        }
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        QVERIFY2(QString::fromStdString(script.failure).contains(failure_names),
                 script.failure.c_str());
        // One line that names the script.
        QVERIFY(script.failure.find('\n') == std::string::npos);
        QVERIFY2(script.failure.find(http_url(*http)) != std::string::npos, script.failure.c_str());
    }

    void content_type_is_not_required_data()
    {
        QTest::addColumn<QString>("content_type");
        QTest::newRow("text/plain") << "text/plain";
        QTest::newRow("PAC") << "application/x-ns-proxy-autoconfig";
        QTest::newRow("JavaScript") << "application/javascript";
        QTest::newRow("octet stream") << "application/octet-stream";
        QTest::newRow("none") << "";
    }
    void content_type_is_not_required()
    {
        QFETCH(QString, content_type);
        auto http = http_server();
        Reply reply = Reply::with_status(200, SCRIPT);
        if (!content_type.isEmpty()) {
            reply.headers = {{"Content-Type", content_type.toStdString()}};
        }
        http->set_reply(PAC_PATH, reply);
        PacScriptCache cache;
        const PacScriptCache::Script script = cache.get(http_url(*http), in_seconds(20));
        QVERIFY2(script.ok(), describe(script).constData());
        QVERIFY(script.bytes == SCRIPT);
    }

    void file_urls_data()
    {
        QTest::addColumn<QString>("kind"); // "file", "missing", "named pipe", "folder"
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<QString>("failure_names");

        const int script = static_cast<int>(SCRIPT.size());
        QTest::newRow("a script") << "file"
                                  << "proxy.pac" << script << true << "";
        QTest::newRow("a name with a space") << "file"
                                             << "my proxy.pac" << script << true << "";
        QTest::newRow("exactly 1 MiB") << "file"
                                       << "proxy.pac" << MEBIBYTE << true << "";
        QTest::newRow("1 MiB + 1") << "file"
                                   << "proxy.pac" << MEBIBYTE + 1 << false << "1 MiB";
        QTest::newRow("empty") << "file"
                               << "proxy.pac" << 0 << false << "empty";
        QTest::newRow("missing") << "missing"
                                 << "proxy.pac" << 0 << false << "";
        QTest::newRow("a named pipe") << "named pipe"
                                      << "proxy.pac" << 0 << false << "regular";
        QTest::newRow("a folder") << "folder"
                                  << "proxy.pac" << 0 << false << "regular";
    }
    void file_urls()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, fetched);
        QFETCH(QString, failure_names);

        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(name);
        const std::string body = size == 0 ? std::string() : script_of_size(size);
        if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(body.data(), static_cast<qint64>(body.size())),
                     static_cast<qint64>(body.size()));
        } else if (kind == QLatin1String("named pipe")) {
            // A pipe with no writer: opening it would wait for ever.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(folder.path()).mkdir(name));
        }
        const std::string url =
            QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString();

        PacScriptCache cache;
        QElapsedTimer timer;
        timer.start();
        const PacScriptCache::Script script = cache.get(url, in_seconds(20));
        if (fetched) {
            QVERIFY2(script.ok(), describe(script).constData());
            QVERIFY(script.bytes == body);
            return;
        }
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        QVERIFY2(QString::fromStdString(script.failure).contains(failure_names),
                 script.failure.c_str());
        QVERIFY(timer.elapsed() < 10000);
    }

    // The server stops answering: the fetch ends at the caller's deadline.
    void stalled_server_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("delay_ms"); // before the server sends anything
        QTest::newRow("never answers") << static_cast<int>(Reply::Kind::NeverAnswer) << 0;
        QTest::newRow("status line, then silence")
            << static_cast<int>(Reply::Kind::StatusLineThenSilence) << 0;
        QTest::newRow("answers after 10 s") << static_cast<int>(Reply::Kind::Respond) << 10000;
    }
    void stalled_server()
    {
        QFETCH(int, kind);
        QFETCH(int, delay_ms);
        auto http = http_server();
        Reply reply = Reply::of_kind(static_cast<Reply::Kind>(kind));
        reply.body = SCRIPT;
        reply.delay = milliseconds(delay_ms);
        http->set_reply(PAC_PATH, reply);
        const milliseconds budget{800};
        PacScriptCache cache;
        QElapsedTimer timer;
        timer.start();
        const PacScriptCache::Script script = cache.get(http_url(*http), Clock::now() + budget);
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(script.transfer_error == CURLE_OPERATION_TIMEDOUT, describe(script).constData());
        QVERIFY(script.bytes.empty());
        // Some margin for a loaded machine; without the deadline it would be
        // the server's hold of 20 s, or its delay.
        QVERIFY2(elapsed < budget.count() + 1500, qPrintable(QString::number(elapsed)));
    }

    void no_time_left()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        PacScriptCache cache;
        const PacScriptCache::Script script =
            cache.get(http_url(*http), Clock::now() - std::chrono::seconds(1));
        QVERIFY(!script.ok());
        QCOMPARE(requests(*http), 0);
    }

    void kept_while_the_url_stays()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        PacScriptCache cache;
        for (int call = 0; call < 3; ++call) {
            const PacScriptCache::Script script = cache.get(http_url(*http), in_seconds(20));
            QVERIFY2(script.ok(), describe(script).constData());
            QVERIFY(script.bytes == SCRIPT);
        }
        QCOMPARE(requests(*http), 1);
    }

    void fetched_again_after_refresh_interval()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, "first"));
        const milliseconds refresh{300};
        PacScriptCache cache({}, refresh);
        QCOMPARE(cache.get(http_url(*http), in_seconds(20)).bytes, std::string("first"));
        http->set_reply(PAC_PATH, Reply::with_status(200, "second"));
        QCOMPARE(cache.get(http_url(*http), in_seconds(20)).bytes, std::string("first"));
        QCOMPARE(requests(*http), 1);
        std::this_thread::sleep_for(refresh + milliseconds(100));
        QCOMPARE(cache.get(http_url(*http), in_seconds(20)).bytes, std::string("second"));
        QCOMPARE(requests(*http), 2);
    }

    // The lookup's cache (made without an interval) fetches again after ten
    // minutes: the number is written out here, not taken from the code.
    void default_refresh_is_ten_minutes()
    {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(PacScriptCache::REFRESH_AFTER);
        QCOMPARE(static_cast<long long>(seconds.count()), 600LL);
    }

    void fetched_again_after_a_failure()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(503));
        PacScriptCache cache;
        QVERIFY(!cache.get(http_url(*http), in_seconds(20)).ok());
        QVERIFY(!cache.get(http_url(*http), in_seconds(20)).ok());
        QCOMPARE(requests(*http), 2); // a failure is not kept
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).bytes == SCRIPT);
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).bytes == SCRIPT);
        QCOMPARE(requests(*http), 3);
    }

    void fetched_again_after_forget()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        PacScriptCache cache;
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).ok());
        cache.forget();
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).ok());
        QCOMPARE(requests(*http), 2);
    }

    void fetched_again_when_the_url_changes()
    {
        auto http = http_server();
        http->set_reply("/a.pac", Reply::with_status(200, "a"));
        http->set_reply("/b.pac", Reply::with_status(200, "b"));
        PacScriptCache cache;
        QCOMPARE(cache.get(http_url(*http, "/a.pac"), in_seconds(20)).bytes, std::string("a"));
        QCOMPARE(cache.get(http_url(*http, "/b.pac"), in_seconds(20)).bytes, std::string("b"));
        QCOMPARE(cache.get(http_url(*http, "/a.pac"), in_seconds(20)).bytes, std::string("a"));
        QCOMPARE(requests(*http, "/a.pac"), 2);
        QCOMPARE(requests(*http, "/b.pac"), 1);
    }

    // A refetch that fails replaces the script: what the server says now
    // counts, as in a browser whose PAC refetch fails.
    void failed_refresh_is_not_hidden()
    {
        auto http = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        const milliseconds refresh{300};
        PacScriptCache cache({}, refresh);
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).ok());
        http->set_reply(PAC_PATH, Reply::with_status(404));
        std::this_thread::sleep_for(refresh + milliseconds(100));
        const PacScriptCache::Script script = cache.get(http_url(*http), in_seconds(20));
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).bytes == SCRIPT);
        QCOMPARE(requests(*http), 3);
    }

    void redirects_data()
    {
        QTest::addColumn<QString>("from"); // http, https
        QTest::addColumn<QString>("to");   // http, https, file, loop
        QTest::addColumn<bool>("followed");
        QTest::newRow("http to https") << "http"
                                       << "https" << true;
        QTest::newRow("https to https") << "https"
                                        << "https" << true;
        QTest::newRow("http to http") << "http"
                                      << "http" << false;
        QTest::newRow("https to http") << "https"
                                       << "http" << false;
        QTest::newRow("http to file") << "http"
                                      << "file" << false;
        QTest::newRow("https to file") << "https"
                                       << "file" << false;
        QTest::newRow("endless") << "https"
                                 << "loop" << false;
    }
    void redirects()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, followed);

        auto http = http_server();
        auto https = https_server();
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = folder.filePath(QStringLiteral("local.pac"));
        fixture_write(file, SCRIPT);

        std::string target;
        LoopbackHttpsServer *target_server = nullptr;
        if (to == QLatin1String("http")) {
            target = http_url(*http, "/target.pac");
            target_server = http.get();
        } else if (to == QLatin1String("https")) {
            target = https_url(*https, "/target.pac");
            target_server = https.get();
        } else if (to == QLatin1String("file")) {
            target = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded).toStdString();
        } else {
            target = https_url(*https, PAC_PATH);
        }
        for (LoopbackHttpsServer *server : {http.get(), https.get()}) {
            Reply moved = Reply::with_status(302);
            moved.headers = {{"Location", target}};
            server->set_reply(PAC_PATH, moved);
            server->set_reply("/target.pac", Reply::with_status(200, SCRIPT));
        }
        const std::string start =
            from == QLatin1String("http") ? http_url(*http) : https_url(*https);

        PacScriptCache cache(pki->ca_file());
        const PacScriptCache::Script script = cache.get(start, in_seconds(20));
        if (followed) {
            QVERIFY2(script.ok(), describe(script).constData());
            QVERIFY(script.bytes == SCRIPT);
            return;
        }
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        QVERIFY(script.transfer_error != CURLE_OK);
        if (to != QLatin1String("loop")) { // names where the script was sent
            QVERIFY2(script.failure.find(target) != std::string::npos, script.failure.c_str());
        }
        if (target_server) {
            QCOMPARE(requests(*target_server, "/target.pac"), 0);
        }
    }

    void https_verified_data()
    {
        // "trusted": the throwaway authority's certificate for 127.0.0.1;
        // others: a certificate the authority did not sign for this host.
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("authority_given");
        QTest::addColumn<bool>("fetched");
        QTest::newRow("trusted") << "trusted" << true << true;
        QTest::newRow("system store") << "trusted" << false << false;
        QTest::newRow("self-signed") << "self-signed" << true << false;
        QTest::newRow("another host") << "another host" << true << false;
        QTest::newRow("expired") << "expired" << true << false;
    }
    void https_verified()
    {
        QFETCH(QString, certificate);
        QFETCH(bool, authority_given);
        QFETCH(bool, fetched);

        auto https = https_server();
        https->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        CertificateOptions wanted;
        if (certificate == QLatin1String("self-signed")) {
            const auto files = pki->add("self", CertificateAuthority::self_signed(wanted));
            https->use_certificate(files.certificate_file, files.key_file);
        } else if (certificate == QLatin1String("another host")) {
            wanted.hosts = {"other.example"};
            const auto files = pki->add("other", pki->authority().issue(wanted));
            https->use_certificate(files.certificate_file, files.key_file);
        } else if (certificate == QLatin1String("expired")) {
            wanted.valid_from = std::chrono::hours(-48);
            wanted.valid_until = std::chrono::hours(-24);
            const auto files = pki->add("expired", pki->authority().issue(wanted));
            https->use_certificate(files.certificate_file, files.key_file);
        }
        PacScriptCache cache(authority_given ? pki->ca_file() : std::string());
        const PacScriptCache::Script script = cache.get(https_url(*https), in_seconds(20));
        if (fetched) {
            QVERIFY2(script.ok(), describe(script).constData());
            QVERIFY(script.bytes == SCRIPT);
            return;
        }
        // Refused for its certificate, in whatever words this libcurl uses.
        QVERIFY2(script.transfer_error == CURLE_PEER_FAILED_VERIFICATION,
                 describe(script).constData());
        QVERIFY(script.bytes.empty());
        QCOMPARE(requests(*https), 0);
    }

    // The proxy variables name a proxy: the script is still fetched directly.
    void never_through_a_proxy()
    {
        auto http = http_server();
        auto https = https_server();
        auto proxy = http_server();
        http->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        https->set_reply(PAC_PATH, Reply::with_status(200, SCRIPT));
        proxy->set_handler([](const RecordedRequest &) { return Reply::with_status(502); });
        const QByteArray proxy_url = "http://127.0.0.1:" + QByteArray::number(proxy->port());
        const ScopedVariable variables[] = {{"http_proxy", proxy_url},  {"HTTP_PROXY", proxy_url},
                                            {"https_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url},
                                            {"all_proxy", proxy_url},   {"ALL_PROXY", proxy_url}};
        PacScriptCache cache(pki->ca_file());
        QVERIFY(cache.get(http_url(*http), in_seconds(20)).ok());
        QVERIFY(cache.get(https_url(*https), in_seconds(20)).ok());
        QVERIFY(proxy->requests().empty());
        QCOMPARE(proxy->accepted_connections(), 0);
        QCOMPARE(requests(*http), 1);
        QCOMPARE(requests(*https), 1);
    }

    // Neither the URL's user information, a .netrc file nor a cookie the
    // server set goes back to it; the password never shows in a message.
    void no_credentials_and_no_cookies()
    {
        auto http = http_server();
        Reply reply = Reply::with_status(200, SCRIPT);
        reply.headers = {{"Set-Cookie", "session=taken; Path=/"}};
        http->set_reply(PAC_PATH, reply);
        const std::string netrc = "machine 127.0.0.1 login netrc-user password netrc-secret\n";
        fixture_write(QDir::home().filePath(QStringLiteral(".netrc")), netrc);
        const std::string url =
            "http://pac-user:url-secret@127.0.0.1:" + std::to_string(http->port()) + PAC_PATH;

        PacScriptCache cache;
        QVERIFY(cache.get(url, in_seconds(20)).ok());
        cache.forget();
        QVERIFY(cache.get(url, in_seconds(20)).ok());
        QCOMPARE(requests(*http), 2);
        for (const RecordedRequest &request : http->requests()) {
            QVERIFY(!request.has_header("authorization"));
            QVERIFY(!request.has_header("cookie"));
        }

        http->set_reply(PAC_PATH, Reply::with_status(404));
        cache.forget();
        const PacScriptCache::Script script = cache.get(url, in_seconds(20));
        QVERIFY(!script.ok());
        QVERIFY2(script.failure.find("404") != std::string::npos, script.failure.c_str());
        QVERIFY2(script.failure.find("url-secret") == std::string::npos, script.failure.c_str());
        QVERIFY2(script.failure.find("127.0.0.1") != std::string::npos, script.failure.c_str());
    }

    void refused_urls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("ftp") << "ftp://127.0.0.1:1/proxy.pac";
        QTest::newRow("gopher") << "gopher://127.0.0.1:1/proxy.pac";
        QTest::newRow("data") << "data:,function FindProxyForURL(){return 'DIRECT';}";
        QTest::newRow("no scheme") << "127.0.0.1/proxy.pac";
        QTest::newRow("empty") << "";
        QTest::newRow("a file on another host") << "file://example.com/proxy.pac";
        QTest::newRow("a line break") << "http://127.0.0.1:1/a\nb.pac";
    }
    void refused_urls()
    {
        QFETCH(QString, url);
        PacScriptCache cache;
        const PacScriptCache::Script script = cache.get(url.toStdString(), in_seconds(20));
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        QVERIFY(script.failure.find('\n') == std::string::npos);
    }

private:
    static void fixture_write(const QString &path, const std::string &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
                 static_cast<qint64>(bytes.size()));
    }
};

int main(int argc, char *argv[])
{
    return exec_without_desktop<TestPacScriptFetch>(argc, argv);
}

#include "test_pac_script_fetch.moc"
