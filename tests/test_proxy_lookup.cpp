// The proxy lookup's own decisions, in a process with no desktop and no
// proxy settings: which libproxy answers libcurl gets, that the proxy
// variables win without asking libproxy, and that passwords are masked.
// Through the service link: an HTTPS proxy's certificate is verified against
// the system's store, and a proxy's password never reaches a failure's text.
#include "certificates.h"
#include "https_server.h"
#include "proxy_lookup.h"
#include "service_protocol.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

const char *const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                       "http_proxy",  "HTTP_PROXY",  "no_proxy",  "NO_PROXY"};

// Set for one test function, unset again when it ends.
class ScopedVariable
{
public:
    ScopedVariable(const char *variable, const QByteArray &value) : name(variable)
    {
        qputenv(name, value);
    }
    ~ScopedVariable() { qunsetenv(name); }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *name;
};

const std::string SERVICE_URL = "https://127.0.0.1:9/api/v1/client/ping";

ProxyLookup::Clock::time_point in_seconds(int seconds)
{
    return ProxyLookup::Clock::now() + std::chrono::seconds(seconds);
}

} // namespace

class TestProxyLookup : public QObject
{
    Q_OBJECT

private slots:
    void usable_proxy_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("expected"); // "<none>" when nothing is usable

        QTest::newRow("http") << QStringList{"http://proxy.test:3128"} << "http://proxy.test:3128";
        QTest::newRow("https proxy")
            << QStringList{"https://proxy.test:3129"} << "https://proxy.test:3129";
        QTest::newRow("credentials kept") << QStringList{"http://name:p%40ss@proxy.test:3128"}
                                          << "http://name:p%40ss@proxy.test:3128";
        QTest::newRow("socks4 resolves on the proxy")
            << QStringList{"socks4://proxy.test:1080"} << "socks4a://proxy.test:1080";
        QTest::newRow("socks5 resolves on the proxy")
            << QStringList{"socks5://proxy.test:1080"} << "socks5h://proxy.test:1080";
        QTest::newRow("socks of no version")
            << QStringList{"socks://proxy.test:1080"} << "socks5h://proxy.test:1080";
        QTest::newRow("direct is no proxy") << QStringList{"direct://"} << "";
        QTest::newRow("first usable wins")
            << QStringList{"ftp://proxy.test:21", "http://a.test:1", "direct://"}
            << "http://a.test:1";
        QTest::newRow("direct before a proxy") << QStringList{"direct://", "http://a.test:1"} << "";
        QTest::newRow("nothing usable")
            << QStringList{"ftp://proxy.test:21", "wpad://"} << "<none>";
        QTest::newRow("no answer") << QStringList{} << "<none>";
    }

    void usable_proxy()
    {
        QFETCH(QStringList, answers);
        QFETCH(QString, expected);
        std::vector<std::string> entries;
        for (const QString &answer : answers) {
            entries.push_back(answer.toStdString());
        }
        const auto proxy = ProxyLookup::usable_proxy(entries);
        QCOMPARE(proxy ? QString::fromStdString(*proxy) : QStringLiteral("<none>"), expected);
    }

    void environment_wins_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("https_proxy") << QByteArray("https_proxy") << QByteArray("http://a.test:1");
        QTest::newRow("HTTPS_PROXY") << QByteArray("HTTPS_PROXY") << QByteArray("http://b.test:1");
        QTest::newRow("all_proxy") << QByteArray("all_proxy") << QByteArray("socks5://c.test:1");
        QTest::newRow("ALL_PROXY") << QByteArray("ALL_PROXY") << QByteArray("https://d.test:1");
        // libcurl reads a scheme in any case: TLS to this proxy all the same.
        QTest::newRow("mixed-case scheme")
            << QByteArray("https_proxy") << QByteArray("Https://e.test:1");
        QTest::newRow("set but empty") << QByteArray("https_proxy") << QByteArray();
    }

    // libcurl reads these itself; libproxy is not asked, so even a lookup
    // whose time is already spent gets its answer.
    void environment_wins()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const ScopedVariable set(variable.constData(), value);
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, ProxyLookup::Clock::now());
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(route.is_from_environment());
        QCOMPARE(QByteArray::fromStdString(route.proxy_url()), value);
        QCOMPARE(route.is_https(), value.toLower().startsWith("https://"));
    }

    void lowercase_before_uppercase_before_all()
    {
        const ScopedVariable all("all_proxy", "http://all.test:1");
        const ScopedVariable upper("HTTPS_PROXY", "http://upper.test:1");
        QCOMPARE(ProxyLookup::environment_proxy().value_or("<none>"), "http://upper.test:1");
        const ScopedVariable lower("https_proxy", "http://lower.test:1");
        QCOMPARE(ProxyLookup::environment_proxy().value_or("<none>"), "http://lower.test:1");
    }

    // With nothing configured anywhere, libproxy answers direct://, which
    // becomes an explicit "no proxy" for libcurl.
    void nothing_configured_is_direct()
    {
        ProxyLookup lookup;
        for (int request = 0; request < 3; ++request) { // one factory, kept
            const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
            QVERIFY2(!route.has_failed(), qPrintable(route.description()));
            QVERIFY(!route.is_from_environment());
            QCOMPARE(route.proxy_url(), std::string());
            QVERIFY(!route.is_https());
        }
    }

    // no_proxy alone is not a proxy variable: libproxy is still asked, and
    // libcurl applies no_proxy to whatever proxy it is given.
    void no_proxy_alone_asks_libproxy()
    {
        const ScopedVariable set("no_proxy", "127.0.0.1");
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(!route.is_from_environment());
    }

    // libproxy's own reading of the environment also takes http_proxy for
    // https URLs, where libcurl alone would not.
    void http_proxy_alone_reaches_libproxy()
    {
        const ScopedVariable set("http_proxy", "http://127.0.0.1:3128");
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(!route.is_from_environment());
        QCOMPARE(route.proxy_url(), std::string("http://127.0.0.1:3128"));
    }

    void scrubbed_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("as written")
            << "http://name:s3cret@proxy.test:3128"
            << "Unsupported proxy syntax in 'http://name:s3cret@proxy.test:3128'"
            << "Unsupported proxy syntax in 'http://name:****@proxy.test:3128'";
        QTest::newRow("percent-decoded") << "http://name:p%40ss%20word@proxy.test:3128"
                                         << "rejected p@ss word and p%40ss%20word"
                                         << "rejected **** and ****";
        QTest::newRow("no scheme") << "name:s3cret@proxy.test:3128"
                                   << "x s3cret y"
                                   << "x **** y";
        QTest::newRow("@ in the password") << "http://name:a@b@proxy.test:1"
                                           << "see a@b"
                                           << "see ****";
        QTest::newRow("no password") << "http://name@proxy.test:3128"
                                     << "name s3cret"
                                     << "name s3cret";
        QTest::newRow("no credentials") << "http://proxy.test:3128"
                                        << "proxy.test:3128 failed"
                                        << "proxy.test:3128 failed";
        QTest::newRow("@ after the host") << "http://proxy.test:3128/a:b@c"
                                          << "a:b@c"
                                          << "a:b@c";
    }

    void scrubbed()
    {
        QFETCH(QString, proxy);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(ProxyRoute::through(proxy.toStdString()).scrubbed(text), expected);
        QCOMPARE(ProxyRoute::from_environment(proxy.toStdString()).scrubbed(text), expected);
    }

    void password_never_shown_data()
    {
        QTest::addColumn<QByteArray>("proxy");
        // libcurl quotes the whole proxy URL when it can't use it.
        QTest::newRow("bad syntax") << QByteArray("http://alice:s3cr%40t@[bad:1");
        QTest::newRow("unknown scheme") << QByteArray("gopher://alice:s3cr%40t@127.0.0.1:1");
        QTest::newRow("bad port") << QByteArray("http://alice:s3cr%40t@127.0.0.1:99999");
        // Unencoded, these end the address for a URL parser; libcurl quotes
        // the whole value back.
        QTest::newRow("'/' in the password") << QByteArray("http://alice:s3cr/t@127.0.0.1:1");
        QTest::newRow("'#' in the password") << QByteArray("http://alice:s3cr#t@127.0.0.1:1");
        QTest::newRow("'?' in the password") << QByteArray("http://alice:s3cr?t@127.0.0.1:1");
        QTest::newRow("'@' in the password") << QByteArray("http://alice:s3cr@t@[bad:1");
        QTest::newRow("no scheme") << QByteArray("alice:s3cr/t@127.0.0.1:1");
    }

    void password_never_shown()
    {
        QFETCH(QByteArray, proxy);
        const ScopedVariable set("https_proxy", proxy);
        ServiceProtocol service({QStringLiteral("https://127.0.0.1:9"), QString()});
        const RequestOutcome outcome = service.ping(QStringLiteral("id"));
        QVERIFY(!outcome.has_status());
        QVERIFY2(!outcome.description().contains(QStringLiteral("s3cr")),
                 qPrintable(outcome.description()));
        QVERIFY2(outcome.description().contains(QStringLiteral("alice:****@")),
                 qPrintable(outcome.description()));
    }

    void https_proxy_verified_against_the_system_store_data()
    {
        QTest::addColumn<bool>("built_in");
        QTest::newRow("service's CA as a file") << false;
        QTest::newRow("service's CA built in") << true;
    }

    // The proxy's certificate comes from the service's own CA, which the
    // system's store does not hold: the proxy belongs to the network, so
    // the client refuses it before any CONNECT, whatever the service trusts.
    void https_proxy_verified_against_the_system_store()
    {
        QFETCH(bool, built_in);
        const TemporaryPki pki;
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki.loopback().certificate_file;
        options.key_file = pki.loopback().key_file;
        LoopbackHttpsServer proxy(options);
        LoopbackHttpsServer service(options);
        const ScopedVariable set(
            "https_proxy",
            QByteArray::fromStdString("https://127.0.0.1:" + std::to_string(proxy.port())));
        QFile ca_file(QString::fromStdString(pki.ca_file()));
        QVERIFY(ca_file.open(QIODevice::ReadOnly));
        const QByteArray ca_text = ca_file.readAll();
        const ServiceEndpoint endpoint =
            built_in
                ? ServiceEndpoint{QString::fromStdString(service.base_url()), QString(), ca_text}
                : ServiceEndpoint{QString::fromStdString(service.base_url()),
                                  QString::fromStdString(pki.ca_file())};
        ServiceProtocol link(endpoint);
        const RequestOutcome outcome = link.ping(QStringLiteral("id"));
        QVERIFY(!outcome.has_status());
        QVERIFY2(outcome.description().contains(QStringLiteral("SSL certificate problem")),
                 qPrintable(outcome.description()));
        QVERIFY(proxy.requests().empty()); // no CONNECT was sent
        QVERIFY(service.requests().empty());
    }
};

int main(int argc, char *argv[])
{
    // No desktop and no proxy settings: a fresh home, before any thread starts.
    for (const char *name : PROXY_VARIABLES) {
        qunsetenv(name);
    }
    for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "KDE_SESSION_VERSION"}) {
        qunsetenv(name);
    }
    const QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    TestProxyLookup test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_proxy_lookup.moc"
