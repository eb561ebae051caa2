// Every way the service or the network can misbehave, for each of the three
// requests: the window ends in the right state, shows the right box or none,
// and never holds its event loop past the 4.5 s it promises, well inside the
// desktop's 5 s.
#include "certificates.h"
#include "fixture_tools.h"
#include "message_box_closer.h"
#include "session_environment.h"
#include "window_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// As Plasma sets them: the client reads KDE's settings when
// XDG_CURRENT_DESKTOP names KDE, or KDE_FULL_SESSION is set.
void set_plasma_session(const QString &config_home)
{
    qputenv("KDE_FULL_SESSION", "true");
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home));
}

void unset_plasma_session()
{
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("XDG_CONFIG_HOME");
}

// The PAC evaluators this process has started that still exist,
// zombies included.
QList<long> helper_processes()
{
    QList<long> found;
    const QString helper = QFileInfo(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/../libexec/veltrane-client/"
                                                    "veltrane-pac-evaluator"))
                               .canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool is_number = false;
        const long pid = entry.toLong(&is_number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!is_number || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // pid (comm) state ppid ...
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1).toLong() == QCoreApplication::applicationPid() &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == helper) {
            found << pid;
        }
    }
    return found;
}

// A Plasma session whose proxy settings name a PAC file at `pac_url`, for as
// long as the object lives: the client reads them on the next lookup.
class PacSession
{
public:
    explicit PacSession(const QString &pac_url)
    {
        QFile kioslaverc(config.filePath(QStringLiteral("kioslaverc")));
        valid = config.isValid() && kioslaverc.open(QIODevice::WriteOnly) &&
                kioslaverc.write(QStringLiteral("[Proxy Settings]\nProxyType=2\n"
                                                "Proxy Config Script=%1\n")
                                     .arg(pac_url)
                                     .toUtf8()) > 0;
        kioslaverc.close();
        set_plasma_session(config.path());
    }
    ~PacSession() { unset_plasma_session(); }
    PacSession(const PacSession &) = delete;
    PacSession &operator=(const PacSession &) = delete;

    bool is_valid() const { return valid; }

private:
    QTemporaryDir config;
    bool valid = false;
};

std::unique_ptr<LoopbackHttpsServer> plain_http_server()
{
    LoopbackHttpsServer::Options plain;
    plain.transport = LoopbackHttpsServer::Transport::Plain;
    return std::make_unique<LoopbackHttpsServer>(plain);
}

enum class Fault
{
    TcpRefused,
    ResetBeforeStatusLine,
    ClosedAfterHeaders,
    TlsHandshakeFailure,
    ExpiredCertificate,
    OtherHostCertificate,
    SelfSignedCertificate,
    PlainHttpOnHttpsPort,
    NotHttpInsteadOfTls,
    NotHttpInsideTls,
    StatusLineThenSilence,
    EndlessBody,
    MegabyteBody,
    RedirectToHttp,
    Http10Answer,
    Ipv6Loopback,
    EverythingStalls,
};

enum class Request
{
    Connect,
    Ping,
    Disconnect
};

// What the request yields: the service's 200, another status, or no response.
enum class Outcome
{
    Accepted,
    Refused,
    Failed
};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Outcome)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TemporaryPki> pki;
    TemporaryPki::ServerFiles expired;
    TemporaryPki::ServerFiles other_host;
    TemporaryPki::ServerFiles self_signed;

    // Applies the fault to the request at `path` (or to the whole service).
    void apply(Fault fault, WindowDriver &driver, const char *path) const
    {
        LoopbackHttpsServer *server = driver.service();
        using Kind = Reply::Kind;
        using Transport = LoopbackHttpsServer::Transport;
        switch (fault) {
        case Fault::TcpRefused:
            driver.stop_service();
            break;
        case Fault::ResetBeforeStatusLine:
            server->set_reply(path, Reply::of_kind(Kind::ResetWithoutAnswer));
            break;
        case Fault::ClosedAfterHeaders:
            server->set_reply(path, Reply::of_kind(Kind::CloseAfterHeaders));
            break;
        case Fault::TlsHandshakeFailure:
            server->set_transport(Transport::TlsNeedsClientCert);
            break;
        case Fault::ExpiredCertificate:
            server->use_certificate(expired.certificate_file, expired.key_file);
            break;
        case Fault::OtherHostCertificate:
            server->use_certificate(other_host.certificate_file, other_host.key_file);
            break;
        case Fault::SelfSignedCertificate:
            server->use_certificate(self_signed.certificate_file, self_signed.key_file);
            break;
        case Fault::PlainHttpOnHttpsPort:
            server->set_transport(Transport::Plain);
            break;
        case Fault::NotHttpInsteadOfTls:
            server->set_transport(Transport::RawBeforeTls, "SSH-2.0-OpenSSH_9.2\r\n");
            break;
        case Fault::NotHttpInsideTls: {
            Reply garbage = Reply::of_kind(Kind::Raw);
            garbage.raw = std::string("\x00\x01\x02 not http at all\r\n\r\n", 24);
            server->set_reply(path, garbage);
            break;
        }
        case Fault::StatusLineThenSilence:
            server->set_reply(path, Reply::of_kind(Kind::StatusLineThenSilence));
            break;
        case Fault::EndlessBody:
            server->set_reply(path, Reply::of_kind(Kind::EndlessBody));
            break;
        case Fault::MegabyteBody:
            server->set_reply(path, Reply::with_status(200, std::string(1 << 20, 'x')));
            break;
        case Fault::RedirectToHttp: {
            Reply redirect = Reply::with_status(302);
            redirect.headers = {{"Location", "http://127.0.0.1:1" + std::string(path)}};
            server->set_reply(path, redirect);
            break;
        }
        case Fault::Http10Answer: {
            Reply old = Reply::with_status(200);
            old.http_version = "HTTP/1.0";
            server->set_reply(path, old);
            break;
        }
        case Fault::Ipv6Loopback:
            break; // the driver's server already listens on ::1
        case Fault::EverythingStalls:
            for (const char *any : {WindowDriver::CONNECT_PATH, WindowDriver::PING_PATH,
                                    WindowDriver::DISCONNECT_PATH}) {
                server->set_reply(any, Reply::of_kind(Kind::NeverAnswer));
            }
            break;
        }
    }

private slots:
    void initTestCase()
    {
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
        CertificateOptions past;
        past.valid_from = std::chrono::hours(-48);
        past.valid_until = std::chrono::hours(-24);
        expired = pki->add("expired", pki->authority().issue(past));
        CertificateOptions elsewhere;
        elsewhere.hosts = {"other.example"};
        other_host = pki->add("other-host", pki->authority().issue(elsewhere));
        self_signed =
            pki->add("self-signed", CertificateAuthority::self_signed(CertificateOptions{}));
    }

    void cleanupTestCase() { pki.reset(); }

    void fault_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Request>("request");
        QTest::addColumn<Outcome>("outcome");

        const struct
        {
            Fault fault;
            const char *name;
            Outcome outcome;
        } faults[] = {
            {Fault::TcpRefused, "TCP refused", Outcome::Failed},
            {Fault::ResetBeforeStatusLine, "reset before the status line", Outcome::Failed},
            // The status arrived; the body is never read, so its loss doesn't matter.
            {Fault::ClosedAfterHeaders, "closed after the headers", Outcome::Accepted},
            {Fault::TlsHandshakeFailure, "TLS handshake failure", Outcome::Failed},
            {Fault::ExpiredCertificate, "expired certificate", Outcome::Failed},
            {Fault::OtherHostCertificate, "certificate for another host", Outcome::Failed},
            {Fault::SelfSignedCertificate, "self-signed certificate", Outcome::Failed},
            {Fault::PlainHttpOnHttpsPort, "plain HTTP on the HTTPS port", Outcome::Failed},
            {Fault::NotHttpInsteadOfTls, "not HTTP instead of TLS", Outcome::Failed},
            {Fault::NotHttpInsideTls, "not HTTP inside TLS", Outcome::Failed},
            {Fault::StatusLineThenSilence, "status line then silence", Outcome::Failed},
            {Fault::EndlessBody, "200 with an endless body", Outcome::Accepted},
            {Fault::MegabyteBody, "200 with a 1 MB body", Outcome::Accepted},
            {Fault::RedirectToHttp, "302 to http, not followed", Outcome::Refused},
            {Fault::Http10Answer, "HTTP/1.0 answer", Outcome::Accepted},
            {Fault::Ipv6Loopback, "IPv6 loopback", Outcome::Accepted},
            {Fault::EverythingStalls, "every request stalls", Outcome::Failed},
        };
        const struct
        {
            Request request;
            const char *name;
        } requests[] = {{Request::Connect, "connect"},
                        {Request::Ping, "ping"},
                        {Request::Disconnect, "disconnect"}};
        for (const auto &f : faults) {
            for (const auto &r : requests) {
                QTest::addRow("%s: %s", r.name, f.name) << f.fault << r.request << f.outcome;
            }
        }
    }

    void fault()
    {
        QFETCH(Fault, fault);
        QFETCH(Request, request);
        QFETCH(Outcome, outcome);

        WindowDriver driver(*pki, fault == Fault::Ipv6Loopback);
        if (request != Request::Connect) {
            driver.click();
            QCOMPARE(driver.state(), WindowDriver::CONNECTED);
        }
        const char *path = request == Request::Connect ? WindowDriver::CONNECT_PATH
                           : request == Request::Ping  ? WindowDriver::PING_PATH
                                                       : WindowDriver::DISCONNECT_PATH;
        apply(fault, driver, path);

        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        if (request == Request::Ping) {
            QVERIFY(driver.tick());
        } else {
            driver.click();
        }
        const qint64 elapsed = clock.elapsed();

        // One time for the whole handler, a failed ping's disconnect included,
        // so the desktop never sees the window stop answering.
        const qint64 limit = (WindowDriver::HANDLER_TIME + WindowDriver::TIMER_SLACK).count();
        QVERIFY2(elapsed <= limit, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        if (fault == Fault::EverythingStalls && request == Request::Ping) {
            // The ping left time for the disconnect to reach the service.
            QCOMPARE(driver.service()->requests_to(WindowDriver::DISCONNECT_PATH).size(),
                     size_t(1));
        }

        switch (request) {
        case Request::Connect:
            if (outcome == Outcome::Accepted) {
                QCOMPARE(driver.state(), WindowDriver::CONNECTED);
                QVERIFY(boxes.seen().isEmpty());
            } else {
                QCOMPARE(driver.state(), WindowDriver::NOT_CONNECTED);
                QCOMPARE(boxes.seen().size(), 1);
                const auto &box = boxes.seen().first();
                if (outcome == Outcome::Refused) {
                    QCOMPARE(box.title, QStringLiteral("Connection Error"));
                    QCOMPARE(box.text, QStringLiteral("Failed to connect to server"));
                } else {
                    QCOMPARE(box.title, QStringLiteral("Error"));
                    QVERIFY2(box.text.startsWith(QStringLiteral("Connection failed: ")),
                             qPrintable(box.text));
                    QVERIFY(!box.text.contains(QLatin1Char('\n')));
                    qInfo("%s", qPrintable(box.text));
                }
            }
            break;
        case Request::Ping:
            QCOMPARE(driver.state(), outcome == Outcome::Accepted ? WindowDriver::CONNECTED
                                                                  : WindowDriver::DISCONNECTED);
            QVERIFY(boxes.seen().isEmpty());
            break;
        case Request::Disconnect:
            QCOMPARE(driver.state(), WindowDriver::DISCONNECTED);
            QVERIFY(boxes.seen().isEmpty());
            break;
        }
    }

    // The desktop's proxy lookup stalls: a Plasma session whose PAC server
    // accepts and never answers. Every click and tick still returns within
    // the 4.5 s budget, with the usual outcome of a failed request.
    void stalled_proxy_lookup_data()
    {
        QTest::addColumn<Request>("request");
        QTest::newRow("connect") << Request::Connect;
        QTest::newRow("ping") << Request::Ping;
        QTest::newRow("disconnect") << Request::Disconnect;
    }

    void stalled_proxy_lookup()
    {
        QFETCH(Request, request);
        LoopbackHttpsServer::Options plain;
        plain.transport = LoopbackHttpsServer::Transport::Plain;
        LoopbackHttpsServer pac_server(plain);
        pac_server.set_reply("/stall.pac", Reply::of_kind(Reply::Kind::NeverAnswer));
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QFile kioslaverc(config.filePath(QStringLiteral("kioslaverc")));
        QVERIFY(kioslaverc.open(QIODevice::WriteOnly));
        kioslaverc.write(QStringLiteral("[Proxy Settings]\nProxyType=2\n"
                                        "Proxy Config Script=http://127.0.0.1:%1/stall.pac\n")
                             .arg(pac_server.port())
                             .toUtf8());
        kioslaverc.close();

        WindowDriver driver(*pki);
        if (request != Request::Connect) {
            // Connected without the desktop's settings: a proxy variable wins over them, and
            // no_proxy sends the request past that proxy.
            qputenv("https_proxy", "http://127.0.0.1:9");
            qputenv("no_proxy", "*");
            driver.click();
            qunsetenv("https_proxy");
            qunsetenv("no_proxy");
            QCOMPARE(driver.state(), WindowDriver::CONNECTED);
        }
        // The desktop's settings are first read now, in a Plasma session.
        set_plasma_session(config.path());
        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        if (request == Request::Ping) {
            driver.tick();
        } else {
            driver.click();
        }
        const qint64 elapsed = clock.elapsed();
        unset_plasma_session();

        // The 4.5 s handler budget, and the same margin as the rows above.
        QVERIFY2(elapsed <= 4500 + 250, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QVERIFY(pac_server.accepted_connections() >= 1); // the client did ask it
        QVERIFY(driver.service()->requests_to(WindowDriver::PING_PATH).empty());
        if (request == Request::Connect) {
            QCOMPARE(driver.state(), WindowDriver::NOT_CONNECTED);
            QCOMPARE(boxes.seen().size(), 1);
            QCOMPARE(boxes.seen().first().title, QStringLiteral("Error"));
            QVERIFY2(boxes.seen().first().text.startsWith(
                         QStringLiteral("Connection failed: Proxy lookup timed out after ")),
                     qPrintable(boxes.seen().first().text));
            qInfo("%s (%lld ms)", qPrintable(boxes.seen().first().text), elapsed);
        } else {
            QCOMPARE(driver.state(), WindowDriver::DISCONNECTED);
            QVERIFY(boxes.seen().isEmpty());
            qInfo("%lld ms", elapsed);
        }
    }

    // A PAC file that takes 3 s to arrive names a proxy that never answers:
    // the request still ends within the 4.5 s budget, and libcurl ends it
    // itself, in the time the lookup left, not the window giving up on it.
    void slow_pac_names_silent_proxy()
    {
        std::unique_ptr<fixture_tools::SilentPort> silent_proxy;
        try {
            silent_proxy = std::make_unique<fixture_tools::SilentPort>();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        const auto pac_server = plain_http_server();
        Reply pac = Reply::with_status(200, QStringLiteral("function FindProxyForURL(url, host) "
                                                           "{ return \"PROXY 127.0.0.1:%1\"; }\n")
                                                .arg(silent_proxy->port())
                                                .toStdString());
        pac.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
        pac.delay = std::chrono::milliseconds(3000);
        pac_server->set_reply("/slow.pac", pac);

        WindowDriver driver(*pki);
        const PacSession session(
            QStringLiteral("http://127.0.0.1:%1/slow.pac").arg(pac_server->port()));
        QVERIFY(session.is_valid());
        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        driver.click();
        const qint64 elapsed = clock.elapsed();

        QVERIFY2(elapsed <= (WindowDriver::HANDLER_TIME + WindowDriver::TIMER_SLACK).count(),
                 qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(pac_server->awaited_delayed_answers(), 1);
        QVERIFY(silent_proxy->was_asked()); // the PAC's proxy, tried
        QVERIFY(driver.service()->requests().empty());
        QCOMPARE(driver.state(), WindowDriver::NOT_CONNECTED);
        QCOMPARE(boxes.seen().size(), 1);
        const QString text = boxes.seen().first().text;
        qInfo("%s (%lld ms)", qPrintable(text), elapsed);
        QVERIFY2(text.startsWith(QStringLiteral("Connection failed: ")), qPrintable(text));
        // libcurl's own timeout ("Connection timed out after N milliseconds",
        // "Proxy CONNECT aborted due to timeout"): its limit was what the
        // lookup left, so it ended the transfer before the deadline.
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("timed out|timeout"))),
                 qPrintable(text));
    }

    void stuck_lookup_then_mended_data()
    {
        QTest::addColumn<bool>("silent_server");
        // Accepts the connection and never answers, as after a network
        // change or with a hung server; the connection stays held.
        QTest::newRow("PAC server silent") << true;
        // An administrator's typo.
        QTest::newRow("FindProxyForURL never returns") << false;
    }

    // A lookup stuck in a PAC download or a PAC script costs that request
    // only: the download ends, or the evaluator is killed, at the deadline;
    // the next
    // request, once the PAC server or file is mended, reaches the service.
    void stuck_lookup_then_mended()
    {
        QFETCH(bool, silent_server);
        const auto pac_server = plain_http_server();
        const auto pac = [](const char *body) {
            Reply reply = Reply::with_status(200, body);
            reply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
            return reply;
        };
        pac_server->set_reply(
            "/proxy.pac", silent_server
                              ? Reply::of_kind(Reply::Kind::NeverAnswer)
                              : pac("function FindProxyForURL(url, host) { while (true) {} }\n"));
        WindowDriver driver(*pki);
        const PacSession session(
            QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(pac_server->port()));
        QVERIFY(session.is_valid());
        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        driver.click();
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(boxes.seen().size(), 1);
        qInfo("%s (%lld ms)", qPrintable(boxes.seen().first().text), elapsed);
        QVERIFY2(boxes.seen().first().text.startsWith(
                     QStringLiteral("Connection failed: Proxy lookup timed out after ")),
                 qPrintable(boxes.seen().first().text));
        QVERIFY2(elapsed <= 4500 + 250, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(pac_server->accepted_connections(), 1);
        // Nothing keeps running the stuck lookup.
        QCOMPARE(helper_processes(), QList<long>());

        pac_server->set_reply("/proxy.pac",
                              pac("function FindProxyForURL(url, host) { return \"DIRECT\"; }\n"));
        driver.click();
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(driver.state(), WindowDriver::CONNECTED);
        QCOMPARE(driver.service()->requests().size(), std::size_t(1));
        QCOMPARE(pac_server->accepted_connections(), 2); // fetched again, for a new evaluator
        QCOMPARE(helper_processes().size(), 1);          // which stays for the next request
    }
};

QTEST_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
