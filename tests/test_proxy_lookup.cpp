// The proxy lookup's own decisions, in a process with no desktop and no
// proxy settings: which lookup answers libcurl gets, how a PAC script's
// result reads, that the proxy variables win without reading the desktop's
// settings, and that passwords are masked.
// Through the service link: an HTTPS proxy's certificate is verified against
// the system's store, and a proxy's password never reaches a failure's text.
#include "certificates.h"
#include "https_server.h"
#include "proxy_lookup.h"
#include "service_protocol.h"
#include "session_environment.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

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
        // An answer's scheme may come in any case (a variable's, as written: 'HTTP://...').
        QTest::newRow("upper-case scheme")
            << QStringList{"HTTP://proxy.test:3128"} << "http://proxy.test:3128";
        QTest::newRow("mixed-case https")
            << QStringList{"HttpS://proxy.test:3129"} << "https://proxy.test:3129";
        QTest::newRow("upper-case socks5")
            << QStringList{"SOCKS5://proxy.test:1080"} << "socks5h://proxy.test:1080";
        QTest::newRow("upper-case direct") << QStringList{"DIRECT://"} << "";
        QTest::newRow("no scheme is http")
            << QStringList{"proxy.test:3128"} << "http://proxy.test:3128";
        QTest::newRow("upper-case unusable scheme")
            << QStringList{"FTP://proxy.test:21", "Http://a.test:1"} << "http://a.test:1";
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

    void answers_from_pac_data()
    {
        QTest::addColumn<QString>("pac_result"); // what FindProxyForURL returned
        QTest::addColumn<QStringList>("answers");
        QTest::newRow("each keyword")
            << "PROXY a.test:3128; HTTPS b.test:443; SOCKS c.test:1080; SOCKS4 d.test:1081; "
               "SOCKS5 e.test:1082; DIRECT"
            << QStringList{"http://a.test:3128",   "https://b.test:443",   "socks://c.test:1080",
                           "socks4://d.test:1081", "socks5://e.test:1082", "direct://"};
        QTest::newRow("keywords in any case")
            << "proxy a.test:1;Https b.test:2 ;direct"
            << QStringList{"http://a.test:1", "https://b.test:2", "direct://"};
        QTest::newRow("blanks and empty entries") << "  ;\tPROXY   a.test:1 ;;  ; DIRECT ;"
                                                  << QStringList{"http://a.test:1", "direct://"};
        QTest::newRow("addresses")
            << "PROXY 192.0.2.1:8080; PROXY [2001:db8::1]:8080"
            << QStringList{"http://192.0.2.1:8080", "http://[2001:db8::1]:8080"};
        QTest::newRow("garbage skipped")
            << "PROXY; PROXY a.test; QUIC q.test:443; PROXY u:p@a.test:1; PROXY a.test:0; "
               "PROXY a.test:65536; PROXY a.test/x:1; FTP f.test:21; PROXY b.test:2"
            << QStringList{"http://b.test:2"};
        QTest::newRow("only garbage") << "nonsense" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }

    // A PAC script's result, as browsers read it, in the terms of the lookup's answers.
    void answers_from_pac()
    {
        QFETCH(QString, pac_result);
        QFETCH(QStringList, answers);
        QStringList got;
        for (const std::string &answer : ProxyLookup::answers_from_pac(pac_result.toStdString())) {
            got << QString::fromStdString(answer);
        }
        QCOMPARE(got, answers);
    }

    void with_credentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("expected");
        const QStringList answers{"http://a.test:1", "HTTPS://b.test:2", "socks5://c.test:3",
                                  "direct://"};
        QTest::newRow("http and https proxies")
            << "user"
            << "pass" << answers
            << QStringList{"http://user:pass@a.test:1", "HTTPS://user:pass@b.test:2",
                           "socks5://c.test:3", "direct://"};
        QTest::newRow("encoded") << "dom\\user"
                                 << "p@ss/w:rd %" << QStringList{"http://a.test:1"}
                                 << QStringList{"http://dom%5Cuser:p%40ss%2Fw%3Ard%20%25@a.test:1"};
        QTest::newRow("no user") << ""
                                 << "pass" << answers << answers;
    }

    // The desktop's proxy password goes to the proxy the script names, added
    // by the client: the script never sees it.
    void with_credentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expected);
        std::vector<std::string> entries;
        for (const QString &answer : answers) {
            entries.push_back(answer.toStdString());
        }
        QStringList got;
        for (const std::string &answer :
             ProxyLookup::with_credentials(entries, user.toStdString(), password.toStdString())) {
            got << QString::fromStdString(answer);
        }
        QCOMPARE(got, expected);
        const ProxyRoute route = ProxyLookup::route_from_answers(
            ProxyLookup::with_credentials(entries, user.toStdString(), password.toStdString()), {});
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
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
        QTest::newRow("upper-case scheme")
            << QByteArray("all_proxy") << QByteArray("HTTP://f.test:1");
        QTest::newRow("no scheme") << QByteArray("ALL_PROXY") << QByteArray("g.test:1");
    }

    // From the process's environment; the desktop is not asked, so even a
    // lookup whose time is already spent gets its answer.
    void environment_wins()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const ScopedVariable set(variable, value);
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, ProxyLookup::Clock::now());
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(route.is_from_environment());
        QCOMPARE(QByteArray::fromStdString(route.variable()), variable);
        QCOMPARE(QByteArray::fromStdString(route.proxy_url()), value);
        QCOMPARE(route.no_proxy(), std::string());
        QCOMPARE(route.is_https(), value.toLower().startsWith("https://"));
    }

    // libcurl's reading for an https URL: https_proxy, HTTPS_PROXY,
    // all_proxy, ALL_PROXY, the first that is set and not empty; no_proxy,
    // then NO_PROXY, likewise. The route carries libcurl's two options.
    void variables_data()
    {
        QTest::addColumn<QStringList>("environment"); // NAME=value; NAME= is set but empty
        QTest::addColumn<QString>("variable");        // the one used; "" when the desktop decides
        QTest::addColumn<QString>("curlopt_proxy");   // "<desktop>" when the desktop decides
        QTest::addColumn<QString>("curlopt_noproxy");

        const QString desktop = QStringLiteral("<desktop>");
        const QStringList proxies{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        QTest::newRow("nothing set") << QStringList{} << "" << desktop << "";
        for (const QString &name : proxies) {
            const QString url = "http://" + name + ".test:1";
            QTest::addRow("%s alone", qPrintable(name))
                << QStringList{name + "=" + url} << name << url << "";
            QTest::addRow("%s empty", qPrintable(name))
                << QStringList{name + "="} << "" << desktop << "";
        }
        // Each variable over every later one, and an empty one over none.
        for (int first = 0; first < proxies.size(); ++first) {
            for (int later = first + 1; later < proxies.size(); ++later) {
                const QString a = proxies.at(first);
                const QString b = proxies.at(later);
                QTest::addRow("%s over %s", qPrintable(a), qPrintable(b))
                    << QStringList{b + "=http://b.test:1", a + "=http://a.test:1"} << a
                    << "http://a.test:1"
                    << "";
                QTest::addRow("%s empty, %s", qPrintable(a), qPrintable(b))
                    << QStringList{a + "=", b + "=http://b.test:1"} << b << "http://b.test:1"
                    << "";
            }
        }
        QTest::newRow("all four empty")
            << QStringList{"https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="} << ""
            << desktop << "";
        QTest::newRow("three empty, ALL_PROXY")
            << QStringList{"https_proxy=", "HTTPS_PROXY=", "all_proxy=",
                           "ALL_PROXY=http://d.test:1"}
            << "ALL_PROXY"
            << "http://d.test:1"
            << "";
        QTest::newRow("all four set")
            << QStringList{"ALL_PROXY=http://d.test:1", "all_proxy=http://c.test:1",
                           "HTTPS_PROXY=http://b.test:1", "https_proxy=http://a.test:1"}
            << "https_proxy"
            << "http://a.test:1"
            << "";
        // libcurl takes neither for an https URL, and neither does the lookup.
        QTest::newRow("http_proxy")
            << QStringList{"http_proxy=http://h.test:1"} << "" << desktop << "";
        QTest::newRow("HTTP_PROXY")
            << QStringList{"HTTP_PROXY=http://h.test:1"} << "" << desktop << "";
        QTest::newRow("http_proxy, empty https_proxy")
            << QStringList{"https_proxy=", "http_proxy=http://h.test:1"} << "" << desktop << "";
        // libcurl skips the empty variable and reads all_proxy, password and all.
        QTest::newRow("empty https_proxy, all_proxy with a password")
            << QStringList{"https_proxy=", "all_proxy=http://alice:s3cr%2Ft@127.0.0.1:1"}
            << "all_proxy"
            << "http://alice:s3cr%2Ft@127.0.0.1:1"
            << "";
        QTest::newRow("no_proxy") << QStringList{"https_proxy=http://a.test:1", "no_proxy=n.test"}
                                  << "https_proxy"
                                  << "http://a.test:1"
                                  << "n.test";
        QTest::newRow("NO_PROXY") << QStringList{"https_proxy=http://a.test:1", "NO_PROXY=N.test"}
                                  << "https_proxy"
                                  << "http://a.test:1"
                                  << "N.test";
        QTest::newRow("no_proxy over NO_PROXY")
            << QStringList{"NO_PROXY=N.test", "no_proxy=n.test", "all_proxy=http://c.test:1"}
            << "all_proxy"
            << "http://c.test:1"
            << "n.test";
        QTest::newRow("no_proxy empty, NO_PROXY")
            << QStringList{"no_proxy=", "NO_PROXY=N.test", "https_proxy=http://a.test:1"}
            << "https_proxy"
            << "http://a.test:1"
            << "N.test";
        QTest::newRow("no_proxy and NO_PROXY empty")
            << QStringList{"no_proxy=", "NO_PROXY=", "https_proxy=http://a.test:1"} << "https_proxy"
            << "http://a.test:1"
            << "";
        // libcurl applies it to the desktop's answer too.
        QTest::newRow("no_proxy alone") << QStringList{"no_proxy=*"} << "" << desktop << "*";
        QTest::newRow("NO_PROXY, no proxy variable")
            << QStringList{"no_proxy=", "NO_PROXY=n.test", "https_proxy="} << "" << desktop
            << "n.test";
    }

    void variables()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, variable);
        QFETCH(QString, curlopt_proxy);
        QFETCH(QString, curlopt_noproxy);
        QMap<QString, QString> values;
        for (const QString &entry : environment) {
            values.insert(entry.section(QLatin1Char('='), 0, 0),
                          entry.section(QLatin1Char('='), 1));
        }
        QStringList asked;
        const ProxyLookup::Variables read =
            ProxyLookup::read_variables([&](const char *name) -> std::optional<std::string> {
                asked << QString::fromLatin1(name);
                const auto found = values.constFind(QString::fromLatin1(name));
                if (found == values.constEnd()) {
                    return std::nullopt;
                }
                return found->toStdString();
            });
        QVERIFY(!asked.contains(QStringLiteral("http_proxy")));
        const std::optional<ProxyRoute> route = ProxyLookup::route_from_variables(read);
        // What the desktop's direct:// answer becomes, with the same no_proxy.
        const ProxyRoute desktop_route =
            ProxyLookup::route_from_answers({"direct://"}, read.no_proxy);
        const ProxyRoute &used = route ? *route : desktop_route;
        QVERIFY2(!used.has_failed(), qPrintable(used.description()));
        QCOMPARE(QString::fromStdString(used.variable()), variable);
        QCOMPARE(route ? QString::fromStdString(used.proxy_url()) : QStringLiteral("<desktop>"),
                 curlopt_proxy);
        QCOMPARE(route.has_value(), !variable.isEmpty());
        QCOMPARE(QString::fromStdString(used.no_proxy()), curlopt_noproxy);
        QCOMPARE(desktop_route.proxy_url(), std::string()); // direct: no proxy at all
    }

    // With nothing configured anywhere the lookup answers direct, which
    // becomes an explicit "no proxy" for libcurl; no evaluator is started.
    void nothing_configured_is_direct()
    {
        ProxyLookup lookup;
        for (int request = 0; request < 3; ++request) {
            const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
            QVERIFY2(!route.has_failed(), qPrintable(route.description()));
            QVERIFY(!route.is_from_environment());
            QCOMPARE(route.proxy_url(), std::string());
            QVERIFY(!route.is_https());
            QCOMPARE(lookup.helper_process(), 0L);
        }
    }

    // no_proxy alone is not a proxy variable: the desktop is still asked, and
    // libcurl applies no_proxy to whatever proxy it is given.
    void no_proxy_alone_asks_the_desktop()
    {
        const ScopedVariable set("no_proxy", "127.0.0.1");
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(!route.is_from_environment());
    }

    // http_proxy is not for https URLs, as libcurl reads it, and the lookup
    // never takes it for one: the request goes direct.
    void http_proxy_alone_goes_direct()
    {
        const ScopedVariable set("http_proxy", "http://127.0.0.1:3128");
        ProxyLookup lookup;
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_seconds(5));
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(!route.is_from_environment());
        QCOMPARE(route.proxy_url(), std::string());
    }

    void scrubbed_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString syntax = QStringLiteral("Unsupported proxy syntax in '%1'");
        QTest::newRow("as written") << "http://name:s3cret@proxy.test:3128"
                                    << syntax.arg("http://name:s3cret@proxy.test:3128")
                                    << syntax.arg("http://name:****@proxy.test:3128");
        QTest::newRow("percent-encoded") << "http://name:p%40ss%20word@proxy.test:3128"
                                         << syntax.arg("http://name:p%40ss%20word@proxy.test:3128")
                                         << syntax.arg("http://name:****@proxy.test:3128");
        QTest::newRow("quoted twice") << "http://n:pw@p.test:1"
                                      << "a http://n:pw@p.test:1 b http://n:pw@p.test:1"
                                      << "a http://n:****@p.test:1 b http://n:****@p.test:1";
        // A URL that ends as it begins: the second quote starts on the first's last byte.
        QTest::newRow("quoted twice, overlapping") << "p:pw@p"
                                                   << "'p:pw@p:pw@p'"
                                                   << "'p:****@p:****@p'";
        QTest::newRow("no scheme")
            << "name:s3cr/t@proxy.test:3128" << syntax.arg("name:s3cr/t@proxy.test:3128")
            << syntax.arg("name:****@proxy.test:3128");
        QTest::newRow("unknown scheme")
            << "gopher://name:pw@proxy.test:1"
            << "Unsupported proxy scheme for 'gopher://name:pw@proxy.test:1'"
            << "Unsupported proxy scheme for 'gopher://name:****@proxy.test:1'";
        QTest::newRow("upper-case scheme")
            << "HTTP://name:pw/x@proxy.test:1" << syntax.arg("HTTP://name:pw/x@proxy.test:1")
            << syntax.arg("HTTP://name:****@proxy.test:1");
        QTest::newRow("@ in the password")
            << "http://name:a@b@proxy.test:1" << syntax.arg("http://name:a@b@proxy.test:1")
            << syntax.arg("http://name:****@proxy.test:1");
        // Masked before the message is folded onto one line.
        QTest::newRow("tab in the password")
            << "http://name:a\tb@proxy.test:1" << syntax.arg("http://name:a\tb@proxy.test:1")
            << syntax.arg("http://name:****@proxy.test:1");
        QTest::newRow("two spaces in the password")
            << "http://name:a  b@proxy.test:1" << syntax.arg("http://name:a  b@proxy.test:1")
            << syntax.arg("http://name:****@proxy.test:1");
        // Nothing but the quoted URL changes.
        QTest::newRow("one-letter password") << "http://alice:e@127.0.0.1:1"
                                             << "CONNECT tunnel failed, response 407"
                                             << "CONNECT tunnel failed, response 407";
        QTest::newRow("password that is also the host") << "http://alice:proxy@proxy.test:1"
                                                        << "Could not resolve proxy: proxy.test"
                                                        << "Could not resolve proxy: proxy.test";
        QTest::newRow("password alone is not the URL") << "http://name:p%40ss@proxy.test:3128"
                                                       << "rejected p@ss and p%40ss"
                                                       << "rejected p@ss and p%40ss";
        QTest::newRow("no password") << "http://name@proxy.test:3128"
                                     << "name s3cret"
                                     << "name s3cret";
        QTest::newRow("no credentials") << "http://proxy.test:3128"
                                        << "proxy.test:3128 failed"
                                        << "proxy.test:3128 failed";
        QTest::newRow("@ after the host") << "http://proxy.test:3128/a:b@c"
                                          << "a:b@c"
                                          << "a:b@c";
        // libcurl's messages end at 255 bytes, in the middle of the URL if need be.
        const QString long_url = "http://alice:" + QString(240, QLatin1Char('x')) + "/t@h.test:1";
        QTest::newRow("cut in the password") << long_url << syntax.arg(long_url).left(255)
                                             << "Unsupported proxy syntax in 'http://alice:****";
        const QString user = QString(206, QLatin1Char('u'));
        const QString cut_in_host = "http://" + user + ":pw/t@h.test:1"; // 227 bytes
        QTest::newRow("cut in the host")
            << cut_in_host << syntax.arg(cut_in_host).left(255)
            << "Unsupported proxy syntax in 'http://" + user + ":****@h.test:";
        const QString cut_in_user = "http://" + user + user + ":pw/t@h.test:1";
        QTest::newRow("cut before the password") << cut_in_user << syntax.arg(cut_in_user).left(255)
                                                 << syntax.arg(cut_in_user).left(255);
        // The cut on each byte around the password: nothing of it may show.
        const QString password = QStringLiteral("s3cret");
        const auto quote = syntax.indexOf(QLatin1Char('%'));
        for (const auto &[shown, name] :
             {std::pair(0, "cut at the ':'"), std::pair(1, "cut one byte into the password"),
              std::pair(5, "cut one byte before the '@'"), std::pair(6, "cut at the '@'"),
              std::pair(7, "cut one byte past the '@'")}) {
            // The user name is as long as it takes for the message's 255
            // bytes to end `shown` bytes past the ":".
            const QString head =
                "http://" + QString(255 - quote - 8 - shown, QLatin1Char('v')) + ':';
            const QString url = head + password + "@h.test:1";
            const QString message = syntax.arg(url).left(255);
            QVERIFY(message.size() == 255);
            QVERIFY(message.endsWith(url.left(head.size() + shown)));
            QTest::newRow(name)
                << url << message
                << (shown == 0
                        ? message
                        : syntax.left(quote) + head + "****" +
                              url.mid(head.size() + password.size(),
                                      std::max(shown - static_cast<int>(password.size()), 0)));
        }
    }

    void scrubbed()
    {
        QFETCH(QString, proxy);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::string url = proxy.toStdString();
        const std::string message = text.toStdString();
        QCOMPARE(QString::fromStdString(ProxyRoute::through(url).scrubbed(message)), expected);
        QCOMPARE(QString::fromStdString(
                     ProxyRoute::from_variable("all_proxy", url, "").scrubbed(message)),
                 expected);
    }

    // A password that holds a "/", "?", "#" or "@": libcurl would refuse the
    // URL, or read the password only in part and take the rest for the
    // host or port, go there and name it. The client refuses it.
    void read_as_written_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<bool>("read_as_written");
        QTest::newRow("plain") << "http://alice:pw@proxy.test:3128" << true;
        QTest::newRow("percent-encoded") << "http://alice:s3cr%2Ft%40x@proxy.test:3128" << true;
        QTest::newRow("no credentials") << "http://proxy.test:3128" << true;
        QTest::newRow("user only") << "http://alice@proxy.test:3128" << true;
        QTest::newRow("no scheme") << "alice:pw@proxy.test:3128" << true;
        QTest::newRow("upper-case scheme") << "SOCKS5H://alice:pw@proxy.test:1080" << true;
        QTest::newRow("a path") << "http://alice:pw@proxy.test:3128/" << true;
        QTest::newRow("'/' after a letter") << "http://alice:s3cr/t@127.0.0.1:1" << false;
        QTest::newRow("'@'") << "http://alice:s3@cr@127.0.0.1:1" << false;
        // libcurl would go to host "alice", port 12.
        QTest::newRow("'/' after digits") << "http://alice:12/t@127.0.0.1:1" << false;
        QTest::newRow("'#' after digits") << "http://alice:12#t@127.0.0.1:1" << false;
        QTest::newRow("'?' after digits, no scheme") << "alice:12?t@127.0.0.1:1" << false;
        // libcurl would go to host "b".
        QTest::newRow("'@' then '/'") << "http://alice:a@b/c@127.0.0.1:1" << false;
        QTest::newRow("unknown scheme") << "gopher://alice:1/t@127.0.0.1:1" << false;
        QTest::newRow("'@' in a path") << "http://proxy.test:3128/x@y" << false;
        // The same characters in the user name: libcurl would go to host
        // "al", or refuse the URL and quote it whole.
        QTest::newRow("'/' in the user name") << "http://al/ice:pw@127.0.0.1:1" << false;
        QTest::newRow("'?' in the user name, no password") << "http://al?ice@127.0.0.1:1" << false;
        QTest::newRow("'#' in the user name, no scheme") << "al#ice:pw@127.0.0.1:1" << false;
        QTest::newRow("'@' in the user name") << "http://alice@corp:pw@127.0.0.1:1" << false;
    }

    void read_as_written()
    {
        QFETCH(QString, proxy);
        QFETCH(bool, read_as_written);
        const std::string url = proxy.toStdString();
        QCOMPARE(ProxyRoute::read_as_written(url), read_as_written);
        // Refused with the URL masked, from a variable or from the lookup.
        const std::optional<ProxyRoute> route =
            ProxyLookup::route_from_variables({"HTTPS_PROXY", url, ""});
        const ProxyRoute answer = ProxyLookup::route_from_answers({url}, "");
        QVERIFY(route);
        QCOMPARE(route->has_failed(), !read_as_written);
        const bool usable = ProxyLookup::usable_proxy({url}).has_value(); // not gopher://
        if (usable) {
            QCOMPARE(answer.has_failed(), !read_as_written);
        }
        if (!read_as_written) {
            const QString masked = QString::fromStdString(ProxyRoute::masked(url));
            QVERIFY2(route->description().contains(masked + " from HTTPS_PROXY"),
                     qPrintable(route->description()));
            QVERIFY2(!usable || answer.description().contains(masked + " from the proxy lookup"),
                     qPrintable(answer.description()));
            QVERIFY(!route->description().contains(QStringLiteral("/t@")));
        }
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
        // Folded onto one line only after the mask.
        QTest::newRow("tab in the password") << QByteArray("http://alice:s3cr\tt@127.0.0.1:1");
        QTest::newRow("two spaces in the password")
            << QByteArray("http://alice:s3cr  t@127.0.0.1:1");
        // libcurl's message ends at 255 bytes, inside the password.
        QTest::newRow("cut short by libcurl")
            << "http://alice:s3cr" + QByteArray(240, 'x') + "/t@127.0.0.1:1";
        // libcurl would take "alice" for the host and 12 for the port.
        QTest::newRow("'/' after digits") << QByteArray("http://alice:12/s3cr@127.0.0.1:1");
        // Pasted with blanks around it.
        QTest::newRow("a space before, '/' in the password")
            << QByteArray(" http://alice:s3cr/t@127.0.0.1:1");
        QTest::newRow("a tab before, a line break after")
            << QByteArray("\thttp://alice:s3cr%40t@127.0.0.1:1\n");
        // A web page's no-break space (U+00A0), which is no ASCII blank.
        QTest::newRow("a no-break space before, '/' in the password")
            << QByteArray("\xC2\xA0http://alice:s3cr/t@127.0.0.1:1");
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
        QVERIFY2(outcome.description().contains(QStringLiteral("alice:****")),
                 qPrintable(outcome.description()));
        QVERIFY2(!outcome.description().contains(QStringLiteral("xxx")),
                 qPrintable(outcome.description()));
    }

    // The variables reach libcurl as the client read them: through a proxy on
    // loopback that refuses every CONNECT with 407, or directly to the service.
    void libcurl_uses_what_the_client_read_data()
    {
        QTest::addColumn<QStringList>("environment"); // NAME=value; {proxy}: the proxy's port
        QTest::addColumn<bool>("through_proxy");
        // The failure's text ("" when accepted), which libcurl may follow with
        // ": " and its reason (8.14: ": Malformed input to a URL function").
        QTest::addColumn<QString>("description");

        const QString refused = QStringLiteral("CONNECT tunnel failed, response 407");
        // libcurl would read all_proxy, and so does the client, which refuses it.
        QTest::newRow("empty https_proxy, all_proxy with a '/' in the password")
            << QStringList{"https_proxy=", "all_proxy=http://alice:s3cr/t@127.0.0.1:1"} << false
            << "The proxy http://alice:****@127.0.0.1:1 from all_proxy is not read as written: "
               "percent-encode every \"/\", \"?\", \"#\" and \"@\" in its user name and "
               "password";
        QTest::newRow("empty https_proxy, all_proxy with a tab in the password")
            << QStringList{"https_proxy=", "all_proxy=http://alice:s3cr\tt@127.0.0.1:1"} << false
            << "Unsupported proxy syntax in 'http://alice:****@127.0.0.1:1'";
        // Pasted from a web page: libcurl would find no scheme, or refuse the
        // URL; the client says why.
        QTest::newRow("a space before https_proxy's URL")
            << QStringList{"https_proxy= http://alice:s3cret@127.0.0.1:1"} << false
            << "The proxy \" http://alice:****@127.0.0.1:1\" from https_proxy starts with a "
               "space, tab or line break: remove the blanks around the URL";
        QTest::newRow("a space after all_proxy's URL, https_proxy empty")
            << QStringList{"https_proxy=", "all_proxy=http://alice:s3cret@127.0.0.1:1 "} << false
            << "The proxy \"http://alice:****@127.0.0.1:1 \" from all_proxy ends with a "
               "space, tab or line break: remove the blanks around the URL";
        QTest::newRow("a space before and a line break after, no scheme")
            << QStringList{"HTTPS_PROXY= alice:s3cret@127.0.0.1:1\r\n"} << false
            << "The proxy \" alice:****@127.0.0.1:1\\r\\n\" from HTTPS_PROXY starts and ends "
               "with a space, tab or line break: remove the blanks around the URL";
        // Web pages and word processors put no-break and zero-width spaces
        // in; they are shown by their code, as they can't be seen.
        QTest::newRow("a no-break space before https_proxy's URL")
            << QStringList{"https_proxy=\u00A0http://alice:s3cret@127.0.0.1:1"} << false
            << "The proxy \"\\u00A0http://alice:****@127.0.0.1:1\" from https_proxy starts with a "
               "space, tab or line break: remove the blanks around the URL";
        QTest::newRow("a zero-width space after, a line break before that")
            << QStringList{"https_proxy=http://alice:s3cret@127.0.0.1:1\n\u200B"} << false
            << "The proxy \"http://alice:****@127.0.0.1:1\\n\\u200B\" from https_proxy ends with a "
               "space, tab or line break: remove the blanks around the URL";
        QTest::newRow("only a no-break space in https_proxy")
            << QStringList{"https_proxy=\u00A0"} << false
            << "The proxy variable https_proxy holds only blanks: unset it, or give it the "
               "proxy's URL";
        // A line break inside the value: the description stays one line.
        QTest::newRow("a line break inside, '/' in the password")
            << QStringList{"https_proxy=http://alice:s3cr/t@127.0.0.1:1\nhttp://127.0.0.1:2"}
            << false
            << "The proxy http://alice:****@127.0.0.1:1\\nhttp://127.0.0.1:2 from https_proxy is "
               "not read as written: percent-encode every \"/\", \"?\", \"#\" and \"@\" in its "
               "user name and password";
        QTest::newRow("a space before, an escape and a line break inside")
            << QStringList{"https_proxy= http://alice:s3cret@127.0.0.1:1\x1b\nx"} << false
            << "The proxy \" http://alice:****@127.0.0.1:1\\x1B\\nx\" from https_proxy starts with "
               "a space, tab or line break: remove the blanks around the URL";
        // libcurl would take it, and fail; the one after it is not read.
        QTest::newRow("only blanks in https_proxy, HTTPS_PROXY")
            << QStringList{"https_proxy= \t ", "HTTPS_PROXY=http://127.0.0.1:{proxy}"} << false
            << "The proxy variable https_proxy holds only blanks: unset it, or give it the "
               "proxy's URL";
        // A one-letter password leaves libcurl's text as it was.
        QTest::newRow("empty https_proxy, HTTPS_PROXY")
            << QStringList{"https_proxy=", "HTTPS_PROXY=http://alice:e@127.0.0.1:{proxy}",
                           "all_proxy=http://127.0.0.1:1"}
            << true << refused;
        QTest::newRow("three empty, ALL_PROXY")
            << QStringList{"https_proxy=", "HTTPS_PROXY=", "all_proxy=",
                           "ALL_PROXY=HTTP://alice:e@127.0.0.1:{proxy}"}
            << true << refused;
        QTest::newRow("no scheme")
            << QStringList{"https_proxy=127.0.0.1:{proxy}"} << true << refused;
        QTest::newRow("no_proxy names the service")
            << QStringList{"https_proxy=http://127.0.0.1:{proxy}", "no_proxy=127.0.0.1",
                           "NO_PROXY=other.test"}
            << false << "";
        QTest::newRow("empty no_proxy, NO_PROXY names the service")
            << QStringList{"https_proxy=http://127.0.0.1:{proxy}",
                           "no_proxy=", "NO_PROXY=127.0.0.1"}
            << false << "";
        QTest::newRow("no_proxy over NO_PROXY")
            << QStringList{"https_proxy=http://127.0.0.1:{proxy}", "no_proxy=other.test",
                           "NO_PROXY=127.0.0.1"}
            << true << refused;
    }

    void libcurl_uses_what_the_client_read()
    {
        QFETCH(QStringList, environment);
        QFETCH(bool, through_proxy);
        QFETCH(QString, description);
        const TemporaryPki pki;
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki.loopback().certificate_file;
        options.key_file = pki.loopback().key_file;
        LoopbackHttpsServer service(options);
        options.transport = LoopbackHttpsServer::Transport::Plain;
        LoopbackHttpsServer proxy(options);
        proxy.set_handler([](const RecordedRequest &) {
            Reply reply = Reply::with_status(407);
            reply.headers = {{"Proxy-Authenticate", "Basic realm=\"loopback\""}};
            return reply;
        });
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        for (const QString &entry : environment) {
            QString value = entry.section(QLatin1Char('='), 1);
            value.replace(QStringLiteral("{proxy}"), QString::number(proxy.port()));
            variables.push_back(std::make_unique<ScopedVariable>(
                entry.section(QLatin1Char('='), 0, 0).toLatin1(), value.toUtf8()));
        }
        ServiceProtocol link(
            {QString::fromStdString(service.base_url()), QString::fromStdString(pki.ca_file())});
        const RequestOutcome outcome = link.ping(QStringLiteral("id"));
        if (description.isEmpty()) {
            QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
        } else {
            const QString text = outcome.description();
            QVERIFY2(text == description || text.startsWith(description + QStringLiteral(": ")),
                     qPrintable(text));
        }
        QCOMPARE(!proxy.requests().empty(), through_proxy);
        for (const RecordedRequest &request : proxy.requests()) {
            QCOMPARE(QString::fromStdString(request.method), QStringLiteral("CONNECT"));
        }
    }

    void https_proxy_verified_against_the_system_store_data()
    {
        QTest::addColumn<bool>("built_in");
        QTest::addColumn<QStringList>("environment"); // NAME=value; {proxy}: the proxy's port
        const QStringList https_proxy{"https_proxy=https://127.0.0.1:{proxy}"};
        QTest::newRow("service's CA as a file") << false << https_proxy;
        QTest::newRow("service's CA built in") << true << https_proxy;
        // Whichever variable names it, and however its scheme is written.
        QTest::newRow("built in, all_proxy after an empty https_proxy")
            << true << QStringList{"https_proxy=", "all_proxy=https://127.0.0.1:{proxy}"};
        QTest::newRow("built in, ALL_PROXY, upper-case scheme")
            << true << QStringList{"ALL_PROXY=HTTPS://127.0.0.1:{proxy}"};
        QTest::newRow("built in, HTTPS_PROXY, one slash")
            << true << QStringList{"HTTPS_PROXY=HttpS:/127.0.0.1:{proxy}"};
    }

    // The proxy's certificate comes from the service's own CA, which the
    // system's store does not hold: the proxy belongs to the network, so
    // the client refuses it before any CONNECT, whatever the service trusts.
    void https_proxy_verified_against_the_system_store()
    {
        QFETCH(bool, built_in);
        QFETCH(QStringList, environment);
        const TemporaryPki pki;
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki.loopback().certificate_file;
        options.key_file = pki.loopback().key_file;
        LoopbackHttpsServer proxy(options);
        LoopbackHttpsServer service(options);
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        for (const QString &entry : environment) {
            QString value = entry.section(QLatin1Char('='), 1);
            value.replace(QStringLiteral("{proxy}"), QString::number(proxy.port()));
            variables.push_back(std::make_unique<ScopedVariable>(
                entry.section(QLatin1Char('='), 0, 0).toLatin1(), value.toUtf8()));
        }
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
        // Refused for its certificate, in whatever words this libcurl uses;
        // those words are what the window shows.
        QVERIFY2(outcome.transfer_error() == CURLE_PEER_FAILED_VERIFICATION,
                 qPrintable(outcome.description()));
        QVERIFY(!outcome.description().trimmed().isEmpty());
        QVERIFY(proxy.requests().empty()); // no CONNECT was sent
        QVERIFY(service.requests().empty());
    }
};

int main(int argc, char *argv[])
{
    return exec_without_desktop<TestProxyLookup>(argc, argv);
}

#include "test_proxy_lookup.moc"
