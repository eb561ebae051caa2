// A name server that never answers must not hold a request past its limit.
// The test gives itself private user, mount and network namespaces (as
// `unshare -Urmn` does), so it runs the same for root and for a normal user:
// /etc/resolv.conf names 127.0.0.1, where a socket on the namespace's own
// loopback takes the queries and never replies. Only a kernel that forbids
// such namespaces makes it skip.
#include "message_box_closer.h"
#include "pac_evaluator_client.h"
#include "pac_script_fetch.h"
#include "private_namespaces.h"
#include "service_protocol.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

QString kernel_refusal; // set when the kernel allows no private namespaces
QString setup_failure;  // set when they exist but could not be set up

bool bring_loopback_up()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Must run before any thread exists: a threaded process can't unshare.
void use_silent_name_server()
{
    const PrivateNamespaces entered = enter_private_namespaces(CLONE_NEWNS | CLONE_NEWNET);
    kernel_refusal = entered.kernel_refusal;
    setup_failure = entered.setup_failure;
    if (!kernel_refusal.isEmpty() || !setup_failure.isEmpty()) {
        return;
    }
    if (!bring_loopback_up()) {
        setup_failure = with_errno("cannot bring up the namespace's loopback");
        return;
    }
    char resolv_conf[] = "/tmp/veltrane-resolv-XXXXXX";
    const int fd = ::mkstemp(resolv_conf);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (fd < 0 || ::write(fd, text, sizeof text - 1) != sizeof text - 1) {
        setup_failure = with_errno("cannot write a resolver configuration");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        // Private first, so that nothing below reaches the machine's own mounts.
        setup_failure = with_errno("cannot mount a resolver configuration");
    }
    if (fd >= 0) {
        ::close(fd);
        ::unlink(resolv_conf); // the bind mount keeps the file alive
    }
}

} // namespace

class TestStalledResolver : public QObject
{
    Q_OBJECT

private:
    int sink = -1;
    std::atomic<bool> stopping{false};
    std::thread swallower;

private slots:
    void initTestCase()
    {
        if (!kernel_refusal.isEmpty()) {
            QSKIP(qPrintable(kernel_refusal));
        }
        QVERIFY2(setup_failure.isEmpty(), qPrintable(setup_failure));
        sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        QVERIFY(::bind(sink, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        timeval tick{0, 100000};
        ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        swallower = std::thread([this] {
            char query[512];
            while (!stopping) {
                ::recv(sink, query, sizeof query, 0); // and never answer
            }
        });
    }

    void cleanupTestCase()
    {
        stopping = true;
        if (swallower.joinable()) {
            swallower.join();
        }
        if (sink >= 0) {
            ::close(sink);
        }
    }

    void request_ends_within_its_limit()
    {
        ServiceProtocol service({QStringLiteral("https://stalled.veltrane.test"), QString()});
        QElapsedTimer clock;
        clock.start();
        const RequestOutcome outcome = service.ping(QStringLiteral("id"));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!outcome.has_status());
        QVERIFY2(elapsed <= 5000,
                 qPrintable(QStringLiteral("%1 ms: %2").arg(elapsed).arg(outcome.description())));
        qInfo("%s (%lld ms)", qPrintable(outcome.description()), elapsed);
    }

    // A PAC script's dnsResolve is answered by the client's resolver, which
    // gives up at the request's deadline: a name not resolved by then is not
    // resolvable, and the lookups it left behind never hold a later one.
    void script_name_lookup_ends_at_its_deadline()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            QElapsedTimer clock;
            clock.start();
            const std::vector<std::string> addresses = PacEvaluatorClient::resolve_host(
                "proxy.stalled.veltrane.test",
                PacEvaluatorClient::Clock::now() + std::chrono::milliseconds(300));
            const qint64 elapsed = clock.elapsed();
            QVERIFY(addresses.empty());
            QVERIFY2(elapsed >= 300 && elapsed < 300 + 250,
                     qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        }
        // An address needs no name server, stalled or not.
        QVERIFY(PacEvaluatorClient::resolve_host("192.0.2.1", PacEvaluatorClient::Clock::now() +
                                                                  std::chrono::milliseconds(300)) ==
                std::vector<std::string>{"192.0.2.1"});
    }

    // A PAC script whose dnsResolve asks for a name the silent name server
    // never answers: the client's resolver gives up at the request's
    // deadline, and every click and tick returns within the 4.5 s budget
    // with a failed request's outcome; the evaluator is stopped, not left
    // running the script.
    void script_name_lookup_within_the_budget()
    {
        const TemporaryPki pki;
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QFile script(config.filePath(QStringLiteral("proxy.pac")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            "function FindProxyForURL(url, host) {\n"
            "  if (dnsResolve(\"proxy.stalled.veltrane.test\")) return \"PROXY 127.0.0.1:9\";\n"
            "  return \"DIRECT\";\n"
            "}\n");
        script.close();
        QFile kioslaverc(config.filePath(QStringLiteral("kioslaverc")));
        QVERIFY(kioslaverc.open(QIODevice::WriteOnly));
        kioslaverc.write(
            QStringLiteral("[Proxy Settings]\nProxyType=2\nProxy Config Script=file://%1\n")
                .arg(script.fileName())
                .toUtf8());
        kioslaverc.close();

        WindowDriver driver(pki);
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        driver.click();
        const qint64 elapsed = clock.elapsed();
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("XDG_CONFIG_HOME");

        QVERIFY2(elapsed <= 4500 + 250, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QVERIFY(driver.service()->requests().empty());
        QCOMPARE(driver.state(), WindowDriver::NOT_CONNECTED);
        QCOMPARE(boxes.seen().size(), 1);
        QVERIFY2(boxes.seen().first().text.startsWith(QStringLiteral("Connection failed: ")),
                 qPrintable(boxes.seen().first().text));
        qInfo("%s (%lld ms)", qPrintable(boxes.seen().first().text), elapsed);
    }

    // The client fetches a PAC script itself: a name that never resolves
    // (WPAD's "wpad" first of all) ends the fetch at the caller's deadline.
    void pac_script_fetch_ends_at_its_deadline_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("WPAD") << "http://wpad/wpad.dat";
        QTest::newRow("https") << "https://pac.veltrane.test/proxy.pac";
    }

    void pac_script_fetch_ends_at_its_deadline()
    {
        QFETCH(QString, url);
        const std::chrono::milliseconds budget{800};
        PacScriptCache cache;
        QElapsedTimer clock;
        clock.start();
        const PacScriptCache::Script script =
            cache.get(url.toStdString(), PacScriptCache::Clock::now() + budget);
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!script.ok());
        QVERIFY(script.bytes.empty());
        // The margin of the stalled-server tests: a loaded machine, not the
        // resolver's own 5 s timeout.
        QVERIFY2(elapsed < budget.count() + 1500,
                 qPrintable(QStringLiteral("%1 ms: %2")
                                .arg(elapsed)
                                .arg(QString::fromStdString(script.failure))));
        qInfo("%s (%lld ms)", script.failure.c_str(), elapsed);
    }

    // WPAD asks the name server for "wpad", which never answers here: a
    // Plasma session set to detect the proxy automatically. Every click and
    // tick still returns within the 4.5 s budget with a failed request's outcome.
    void wpad_name_never_resolves_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("connect") << "connect";
        QTest::newRow("ping") << "ping";
        QTest::newRow("disconnect") << "disconnect";
    }

    void wpad_name_never_resolves()
    {
        QFETCH(QString, request);
        const TemporaryPki pki;
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QFile kioslaverc(config.filePath(QStringLiteral("kioslaverc")));
        QVERIFY(kioslaverc.open(QIODevice::WriteOnly));
        kioslaverc.write("[Proxy Settings]\nProxyType=3\n"); // detect automatically: WPAD
        kioslaverc.close();

        WindowDriver driver(pki);
        if (request != QLatin1String("connect")) {
            // Connected without the desktop's settings: a proxy variable wins over them, and
            // no_proxy sends the request past that proxy.
            qputenv("https_proxy", "http://127.0.0.1:9");
            qputenv("no_proxy", "*");
            driver.click();
            qunsetenv("https_proxy");
            qunsetenv("no_proxy");
            QCOMPARE(driver.state(), WindowDriver::CONNECTED);
        }
        const size_t requests_before = driver.service()->requests().size();
        // KDE's settings are read only in a session that says it is KDE's.
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        qputenv("KDE_FULL_SESSION", "true");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        MessageBoxCloser boxes;
        QElapsedTimer clock;
        clock.start();
        if (request == QLatin1String("ping")) {
            driver.tick();
        } else {
            driver.click();
        }
        const qint64 elapsed = clock.elapsed();
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("KDE_FULL_SESSION");
        qunsetenv("XDG_CONFIG_HOME");

        // The 4.5 s handler budget, with the fault matrix's margin.
        QVERIFY2(elapsed <= 4500 + 250, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(driver.service()->requests().size(), requests_before);
        if (request == QLatin1String("connect")) {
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
};

int main(int argc, char *argv[])
{
    use_silent_name_server();
    QApplication app(argc, argv);
    TestStalledResolver test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_stalled_resolver.moc"
