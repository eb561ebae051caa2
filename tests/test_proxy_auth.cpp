#include "certificates.h"
#include "https_server.h"
#include "kerberos_realm.h"
#include "message_box_closer.h"
#include "service_protocol.h"
#include "session_environment.h"
#include "squid_proxy.h"
#include "window_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <QUuid>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

// The client reaches the service through a real squid that asks who it is:
// Basic and Digest with credentials in the proxy's URL, Negotiate with the
// user's Kerberos ticket. Every case proves its route in squid's access log.

namespace {

using Mode = SquidProxy::Mode;

// Characters that must be percent-encoded in a URL's user information.
const QString PASSWORD = QStringLiteral("s3cret@p%ss w/rd");
const QString USER = QStringLiteral("alice");
const QString WRONG_PASSWORD = QStringLiteral("not-the-password");
// A failure column's mark for a service certificate that libcurl refused.
const QString UNTRUSTED = QStringLiteral("(untrusted certificate)");

QString userinfo(const QString &user, const QString &password)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(user) + ':' +
                               QUrl::toPercentEncoding(password));
}

// Neither password, as typed or as it stands in the proxy's URL.
bool shows_no_password(const QString &text)
{
    for (const QString &password : {PASSWORD, WRONG_PASSWORD}) {
        if (text.contains(password) ||
            text.contains(QString::fromLatin1(QUrl::toPercentEncoding(password)))) {
            return false;
        }
    }
    return true;
}

enum class Credentials
{
    None,     // the proxy URL names no user
    Right,    // the proxy URL carries the right user and password
    Wrong,    // the right user with a wrong password
    Ticket,   // no password anywhere; the user holds a Kerberos ticket
    NoTicket, // no password and an empty credential cache
};

enum class Request
{
    Connect,
    Ping,
    Disconnect
};

// Set in the environment of a copy of this test that runs one window on its
// own, to see how the process ends, with a transfer still stuck or not.
const char *const CHILD_AT_EXIT = "VELTRANE_TEST_CHILD_AT_EXIT";
// What that copy prints when its window is gone, and from its exit handler.
const char *const WINDOW_CLOSED = "closed\n";
const char *const EXIT_HANDLER_RAN = "exit handler ran\n";
// The copy waits for the KDC to answer again, then for its abandoned transfer to end.
const char *const WAIT_FOR_KDC = "wait for the KDC";
const char *const WAITING_FOR_KDC = "waiting for the KDC\n";
const char *const TRANSFERS_ENDED = "transfers ended\n";

int threads_of_this_process()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

} // namespace

Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Credentials)
Q_DECLARE_METATYPE(Request)

class TestProxyAuth : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<KerberosRealm> realm;
    TemporaryPki::ServerFiles self_signed;
    bool ticket_destroyed = false;
    bool kdc_silenced = false;
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    std::unique_ptr<SquidProxy> start_proxy(Mode mode) const
    {
        SquidProxy::Options options;
        options.mode = mode;
        options.user = USER;
        options.password = PASSWORD;
        options.realm = realm.get();
        return std::make_unique<SquidProxy>(options);
    }

    // Points libcurl at the proxy the way a user's shell does.
    static void use_proxy(const SquidProxy &proxy, Credentials credentials)
    {
        QString info;
        if (credentials == Credentials::Right) {
            info = userinfo(USER, PASSWORD);
        } else if (credentials == Credentials::Wrong) {
            info = userinfo(USER, WRONG_PASSWORD);
        }
        qputenv("https_proxy", proxy.url(info).toUtf8());
    }

    // The user holds a ticket-granting ticket but no ticket for the proxy
    // yet, and the KDC stops answering: libcurl's Negotiate must ask it.
    void silence_kdc_after_fresh_login()
    {
        realm->kdestroy();
        realm->kinit_user();
        kdc_silenced = true;
        realm->hold_kdc_silent();
    }

    std::unique_ptr<LoopbackHttpsServer> start_service(bool trusted) const
    {
        LoopbackHttpsServer::Options options;
        const TemporaryPki::ServerFiles &files = trusted ? pki->loopback() : self_signed;
        options.certificate_file = files.certificate_file;
        options.key_file = files.key_file;
        return std::make_unique<LoopbackHttpsServer>(options);
    }

private slots:
    void initTestCase()
    {
        clear_proxy_environment();
        try {
            pki = std::make_unique<TemporaryPki>();
            self_signed = pki->add("self-signed", CertificateAuthority::self_signed({}));
            realm = std::make_unique<KerberosRealm>();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
    }

    void cleanup()
    {
        clear_proxy_environment();
        if (kdc_silenced) {
            kdc_silenced = false;
            try {
                realm->restart_kdc();
            } catch (const std::exception &error) {
                QFAIL(error.what());
            }
        }
        // Nothing of this test still runs when the next one starts: an
        // abandoned transfer that the KDC answers late would otherwise put a
        // ticket for the proxy into the credential cache that the next test
        // has just emptied, and that test's request would never ask the KDC.
        // qWaitFor, not QTRY_COMPARE_WITH_TIMEOUT (Qt 6.8's narrows to int);
        // the comparison below says what differs.
        static_cast<void>(
            QTest::qWaitFor([] { return ServiceProtocol::running_transfers() == 0; }, 40000));
        QCOMPARE(ServiceProtocol::running_transfers(), 0);
        if (ticket_destroyed) {
            ticket_destroyed = false;
            try {
                realm->kinit_user();
            } catch (const std::exception &error) {
                QFAIL(error.what());
            }
        }
    }

    void cleanupTestCase()
    {
        realm.reset();
        pki.reset();
    }

    void connect_through_proxy_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<Credentials>("credentials");
        QTest::addColumn<bool>("trusted");
        // What squid answered the CONNECT with: 200 opens the tunnel.
        QTest::addColumn<int>("proxy_status");
        QTest::addColumn<QString>("proxy_user");
        // Empty: the service answers 200; otherwise a piece of libcurl's
        // description, or "untrusted": libcurl refused the service's certificate.
        QTest::addColumn<QString>("failure");

        const QString tunnel_refused = QStringLiteral("CONNECT tunnel failed, response 407");
        const QString untrusted = UNTRUSTED;
        const QString principal = USER + QLatin1Char('@') + KerberosRealm::NAME;

        QTest::newRow("open") << Mode::Open << Credentials::None << true << 200 << "-" << QString();
        QTest::newRow("basic") << Mode::Basic << Credentials::Right << true << 200 << USER
                               << QString();
        QTest::newRow("digest") << Mode::Digest << Credentials::Right << true << 200 << USER
                                << QString();
        QTest::newRow("negotiate")
            << Mode::Negotiate << Credentials::Ticket << true << 200 << principal << QString();
        QTest::newRow("basic, wrong password")
            << Mode::Basic << Credentials::Wrong << true << 407 << "-" << tunnel_refused;
        QTest::newRow("basic, no credentials")
            << Mode::Basic << Credentials::None << true << 407 << "-" << tunnel_refused;
        QTest::newRow("digest, wrong password")
            << Mode::Digest << Credentials::Wrong << true << 407 << "-" << tunnel_refused;
        QTest::newRow("digest, no credentials")
            << Mode::Digest << Credentials::None << true << 407 << "-" << tunnel_refused;
        QTest::newRow("negotiate, no ticket")
            << Mode::Negotiate << Credentials::NoTicket << true << 407 << "-" << tunnel_refused;
        QTest::newRow("refusing") << Mode::Refusing << Credentials::None << true << 403 << "-"
                                  << QStringLiteral("CONNECT tunnel failed, response 403");
        // The tunnel opens, and the service's certificate is still verified inside it.
        QTest::newRow("open, untrusted service")
            << Mode::Open << Credentials::None << false << 200 << "-" << untrusted;
        QTest::newRow("basic, untrusted service")
            << Mode::Basic << Credentials::Right << false << 200 << USER << untrusted;
        QTest::newRow("negotiate, untrusted service")
            << Mode::Negotiate << Credentials::Ticket << false << 200 << principal << untrusted;
    }

    void connect_through_proxy()
    {
        QFETCH(Mode, mode);
        QFETCH(Credentials, credentials);
        QFETCH(bool, trusted);
        QFETCH(int, proxy_status);
        QFETCH(QString, proxy_user);
        QFETCH(QString, failure);

        std::unique_ptr<SquidProxy> proxy;
        std::unique_ptr<LoopbackHttpsServer> service_server;
        try {
            proxy = start_proxy(mode);
            service_server = start_service(trusted);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        if (credentials == Credentials::NoTicket) {
            ticket_destroyed = true;
            realm->kdestroy();
        }
        use_proxy(*proxy, credentials);

        ServiceProtocol service({QString::fromStdString(service_server->base_url()),
                                 QString::fromStdString(pki->ca_file())});
        const RequestOutcome outcome = service.connect_client(client_id);

        const QString target = QStringLiteral("127.0.0.1:%1").arg(service_server->port());
        QVERIFY2(proxy->wait_for_connect(target, proxy_status),
                 qPrintable(outcome.description() + QLatin1Char('\n') + proxy->logs()));
        bool user_logged = false;
        for (const SquidProxy::LogEntry &entry : proxy->connects_to(target)) {
            user_logged = user_logged || (entry.status == proxy_status && entry.user == proxy_user);
        }
        QVERIFY2(user_logged, qPrintable(proxy->logs()));

        if (failure.isEmpty()) {
            QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
            QCOMPARE(service_server->requests_to(WindowDriver::CONNECT_PATH).size(), size_t(1));
        } else {
            QVERIFY(!outcome.has_status());
            if (failure == UNTRUSTED) {
                // By libcurl's code: its words for it differ between releases.
                QVERIFY2(outcome.transfer_error() == CURLE_PEER_FAILED_VERIFICATION,
                         qPrintable(outcome.description()));
                QVERIFY(!outcome.description().trimmed().isEmpty());
            } else {
                QVERIFY2(outcome.description().contains(failure),
                         qPrintable(outcome.description()));
            }
            QVERIFY(service_server->requests().empty());
        }
        QVERIFY2(shows_no_password(outcome.description()), qPrintable(outcome.description()));
    }

    // What the user sees: the window connects through each authenticating
    // proxy, and a refused password never shows in the message box.
    void window_through_proxy_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<Credentials>("credentials");
        QTest::addColumn<bool>("connects");

        QTest::newRow("basic") << Mode::Basic << Credentials::Right << true;
        QTest::newRow("digest") << Mode::Digest << Credentials::Right << true;
        QTest::newRow("negotiate") << Mode::Negotiate << Credentials::Ticket << true;
        QTest::newRow("basic, wrong password") << Mode::Basic << Credentials::Wrong << false;
        QTest::newRow("digest, wrong password") << Mode::Digest << Credentials::Wrong << false;
    }

    void window_through_proxy()
    {
        QFETCH(Mode, mode);
        QFETCH(Credentials, credentials);
        QFETCH(bool, connects);

        std::unique_ptr<SquidProxy> proxy;
        std::unique_ptr<WindowDriver> driver;
        try {
            proxy = start_proxy(mode);
            driver = std::make_unique<WindowDriver>(*pki);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        use_proxy(*proxy, credentials);

        MessageBoxCloser closer;
        driver->click();
        const QString target = QStringLiteral("127.0.0.1:%1").arg(driver->service()->port());
        if (connects) {
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
            QVERIFY(closer.seen().isEmpty());
            QVERIFY(driver->tick());
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
            QCOMPARE(driver->service()->requests_to(WindowDriver::PING_PATH).size(), size_t(1));
            QVERIFY2(proxy->wait_for_connect(target, 200), qPrintable(proxy->logs()));
        } else {
            QCOMPARE(driver->state(), WindowDriver::NOT_CONNECTED);
            QCOMPARE(closer.seen().size(), 1);
            const QString text = closer.seen().first().text;
            QVERIFY2(text.startsWith(QStringLiteral("Connection failed: ")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("407")), qPrintable(text));
            QVERIFY2(shows_no_password(text), qPrintable(text));
            QVERIFY2(proxy->wait_for_connect(target, 407), qPrintable(proxy->logs()));
        }
    }

    // A laptop off the office network with a ticket in its cache: squid asks
    // for Negotiate, and the KDC that would issue the proxy's ticket is
    // silent. Every click and tick still returns within the 4.5 s budget.
    void silent_kdc_data()
    {
        QTest::addColumn<Request>("request");
        QTest::newRow("connect") << Request::Connect;
        QTest::newRow("ping") << Request::Ping;
        QTest::newRow("disconnect") << Request::Disconnect;
    }

    void silent_kdc()
    {
        QFETCH(Request, request);
        std::unique_ptr<SquidProxy> proxy;
        std::unique_ptr<WindowDriver> driver;
        try {
            proxy = start_proxy(Mode::Negotiate);
            driver = std::make_unique<WindowDriver>(*pki);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        use_proxy(*proxy, Credentials::Ticket);
        if (request != Request::Connect) {
            driver->click(); // with the KDC still answering
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
        }
        try {
            silence_kdc_after_fresh_login();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }

        MessageBoxCloser closer;
        QElapsedTimer clock;
        clock.start();
        if (request == Request::Ping) {
            driver->tick();
        } else {
            driver->click();
        }
        const qint64 elapsed = clock.elapsed();
        qInfo("%lld ms", elapsed);

        QVERIFY2(elapsed <= (WindowDriver::HANDLER_TIME + WindowDriver::TIMER_SLACK).count(),
                 qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QVERIFY2(realm->silent_kdc_was_asked(), qPrintable(proxy->logs()));
        if (request == Request::Connect) {
            QCOMPARE(driver->state(), WindowDriver::NOT_CONNECTED);
            QCOMPARE(closer.seen().size(), 1);
            const QString text = closer.seen().first().text;
            QVERIFY2(text.startsWith(QStringLiteral("Connection failed: ")), qPrintable(text));
            qInfo("%s", qPrintable(text));
        } else {
            QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
            QVERIFY(closer.seen().isEmpty());
        }
    }

    // Every request gets stuck: at most three abandoned transfers run at
    // once, the fourth request and later ones fail at once, and once the KDC
    // answers again so does the service.
    void stuck_transfers_stay_bounded()
    {
        std::unique_ptr<SquidProxy> proxy;
        std::unique_ptr<LoopbackHttpsServer> service_server;
        try {
            proxy = start_proxy(Mode::Negotiate);
            service_server = start_service(true);
            silence_kdc_after_fresh_login();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        use_proxy(*proxy, Credentials::Ticket);
        ServiceProtocol service({QString::fromStdString(service_server->base_url()),
                                 QString::fromStdString(pki->ca_file())});
        const int threads_before = threads_of_this_process();
        const std::chrono::milliseconds limit(1500);
        const int bound = 3;

        for (int abandoned = 1; abandoned <= bound; ++abandoned) {
            QElapsedTimer clock;
            clock.start();
            const RequestOutcome outcome = service.ping(client_id, limit);
            const qint64 elapsed = clock.elapsed();
            qInfo("%lld ms: %s", elapsed, qPrintable(outcome.description()));
            QVERIFY2(elapsed <= (limit + WindowDriver::TIMER_SLACK).count(),
                     qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
            QVERIFY(!outcome.has_status());
            QVERIFY2(outcome.description().contains(QStringLiteral("abandoned")),
                     qPrintable(outcome.description()));
            QCOMPARE(service.stuck_transfers(), abandoned);
        }
        for (int i = 0; i < 2; ++i) {
            QElapsedTimer clock;
            clock.start();
            const RequestOutcome outcome = service.connect_client(client_id, limit);
            const qint64 elapsed = clock.elapsed();
            qInfo("%lld ms: %s", elapsed, qPrintable(outcome.description()));
            QVERIFY2(elapsed < 500, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
            QVERIFY2(outcome.description().contains(QStringLiteral("have not finished")),
                     qPrintable(outcome.description()));
        }
        QCOMPARE(service.stuck_transfers(), bound);
        QVERIFY2(threads_of_this_process() - threads_before <= bound,
                 qPrintable(QString::number(threads_of_this_process() - threads_before)));
        QVERIFY(realm->silent_kdc_was_asked());
        QVERIFY(service_server->requests().empty());

        // The stuck ones end when the KDC answers, and requests go through again.
        kdc_silenced = false;
        try {
            realm->restart_kdc();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        // qWaitFor, not QTRY_COMPARE_WITH_TIMEOUT: Qt 6.8's macro narrows its
        // own milliseconds to int, which -Werror=conversion refuses.
        QVERIFY2(QTest::qWaitFor([&service] { return service.stuck_transfers() == 0; }, 40000),
                 qPrintable(QString::number(service.stuck_transfers())));
        const RequestOutcome outcome = service.ping(client_id);
        QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
    }

    // The window closes after a transfer was abandoned in Kerberos, whether
    // that transfer is still stuck or has ended since; or after every
    // transfer was answered. Once one was abandoned, the process ends at
    // once with status 0, without waiting for it and without the exit-time
    // teardown that would pull the libraries' state from under its thread
    // (which may be in its last library calls long after it looks done):
    // the child's own exit handler never runs. Without one, the process ends
    // as any other, exit handlers and all.
    void window_closed_at_exit_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("kdc_back_before_exit");
        QTest::newRow("stuck") << true << false;
        QTest::newRow("abandoned, ended since") << true << true;
        QTest::newRow("answered") << false << false;
    }

    void window_closed_at_exit()
    {
        QFETCH(bool, silent);
        QFETCH(bool, kdc_back_before_exit);
        std::unique_ptr<SquidProxy> proxy;
        try {
            proxy = start_proxy(Mode::Negotiate);
            if (silent) {
                silence_kdc_after_fresh_login();
            }
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        use_proxy(*proxy, Credentials::Ticket);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CHILD_AT_EXIT),
                           QString::fromLatin1(kdc_back_before_exit ? WAIT_FOR_KDC : "1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted(10000));
        QByteArray output;
        const auto read_until = [&](const char *line) {
            QElapsedTimer clock;
            clock.start();
            while (!output.contains(line) && clock.elapsed() < 60000 &&
                   child.state() == QProcess::Running) {
                child.waitForReadyRead(100);
                output += child.readAllStandardOutput();
            }
            return output.contains(line);
        };

        if (kdc_back_before_exit) {
            // The KDC answers again, and the child closes its window only
            // once the abandoned transfer has ended.
            QVERIFY2(read_until(WAITING_FOR_KDC), output + child.readAllStandardError());
            QVERIFY(realm->silent_kdc_was_asked());
            kdc_silenced = false;
            try {
                realm->restart_kdc();
            } catch (const std::exception &error) {
                QFAIL(error.what());
            }
            child.write("\n");
            QVERIFY2(read_until(TRANSFERS_ENDED), output + child.readAllStandardError());
        }
        // The child says when its window is gone; from then on it only ends.
        QVERIFY2(read_until(WINDOW_CLOSED), output + child.readAllStandardError());
        QElapsedTimer ending;
        ending.start();
        const bool ended = child.waitForFinished(10000);
        const qint64 exit_time = ending.elapsed();
        output += child.readAllStandardOutput();
        const QByteArray errors = child.readAllStandardError();
        if (!ended) {
            child.kill();
            child.waitForFinished(5000);
        }
        qInfo("the process ended %lld ms after its window closed", exit_time);
        QVERIFY2(ended, output + errors);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, output + errors);
        QVERIFY2(exit_time < 2000, qPrintable(QStringLiteral("%1 ms").arg(exit_time)));
        if (silent) {
            // The transfer really was abandoned in Kerberos, not ended by libcurl.
            QVERIFY2(output.contains("No outcome after"), output + errors);
            QVERIFY(kdc_back_before_exit || realm->silent_kdc_was_asked());
            QVERIFY2(!output.contains(EXIT_HANDLER_RAN), output + errors);
        } else {
            QVERIFY2(output.contains(WindowDriver::CONNECTED.toUtf8()), output + errors);
            QVERIFY2(output.contains(EXIT_HANDLER_RAN), output + errors);
        }
    }
};

// The copy of the test that runs for window_closed_at_exit: one window
// connects (while the KDC is silent, or not), then closes, and main returns.
int run_window_then_close()
{
    // Registered after the C library's and the loaded libraries' own exit
    // work, so it runs before theirs.
    std::atexit([] {
        std::fputs(EXIT_HANDLER_RAN, stdout);
        std::fflush(stdout);
    });
    try {
        const TemporaryPki pki;
        WindowDriver driver(pki);
        MessageBoxCloser closer;
        driver.click();
        std::printf("%s\n", qPrintable(driver.state()));
        for (const auto &box : closer.seen()) {
            std::printf("%s\n", qPrintable(box.text));
        }
        if (qgetenv(CHILD_AT_EXIT) == WAIT_FOR_KDC) {
            // Until the test says the KDC answers again, then until the
            // abandoned transfer has ended.
            std::fputs(WAITING_FOR_KDC, stdout);
            std::fflush(stdout);
            std::getchar();
            QElapsedTimer clock;
            clock.start();
            while (ServiceProtocol::running_transfers() > 0 && clock.elapsed() < 40000) {
                QThread::msleep(50);
            }
            if (ServiceProtocol::running_transfers() > 0) {
                std::fputs("the abandoned transfer did not end\n", stderr);
                return 1;
            }
            std::fputs(TRANSFERS_ENDED, stdout);
            std::fflush(stdout);
        }
        driver.close_window();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fputs(WINDOW_CLOSED, stdout);
    std::fflush(stdout);
    return 0;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(CHILD_AT_EXIT)) {
        return ServiceProtocol::finish_process(run_window_then_close());
    }
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestProxyAuth test;
    QTEST_SET_MAIN_SOURCE_PATH
    return ServiceProtocol::finish_process(QTest::qExec(&test, argc, argv));
}

#include "test_proxy_auth.moc"
