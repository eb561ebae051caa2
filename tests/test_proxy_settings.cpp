// The desktop's proxy settings as the client reads them: which desktop a
// session is, ignore lists as the desktops mean them, the manual proxy for a
// request, KDE's kioslaverc from written files, and GNOME's settings through
// real GSettings and dconf in a private D-Bus session (this program, run
// there with --read-gnome, reads and prints them).
#include "proxy_lookup.h"
#include "proxy_settings.h"
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace {

using Variables = std::map<std::string, std::string>;

Environment environment_of(const Variables &variables)
{
    return [variables](const char *name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

std::optional<std::string> process_variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

QString server_text(const char *slot, const ProxyServer &server)
{
    if (server.host.empty() && server.port == 0) {
        return {};
    }
    return QStringLiteral(" %1=%2%3:%4")
        .arg(QLatin1String(slot),
             server.scheme.empty() ? QString() : QString::fromStdString(server.scheme + "://"),
             QString::fromStdString(server.host))
        .arg(server.port);
}

// The settings on one line, for comparing with a table's row.
QString described(const ProxySettings &settings)
{
    static const char *const MODES[] = {"none", "manual", "pac", "wpad", "variables"};
    QString text = QLatin1String(MODES[static_cast<int>(settings.mode)]);
    if (!settings.origin.empty()) {
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(settings.origin));
    }
    if (!settings.autoconfig_url.empty()) {
        text += QStringLiteral(" url=") + QString::fromStdString(settings.autoconfig_url);
    }
    text += server_text("http", settings.http) + server_text("https", settings.https) +
            server_text("socks", settings.socks);
    if (!settings.ignore_hosts.empty()) {
        QStringList hosts;
        for (const std::string &host : settings.ignore_hosts) {
            hosts << QString::fromStdString(host);
        }
        text += QStringLiteral(" ignore=") + hosts.join(QLatin1Char('|'));
    }
    if (settings.reversed_exception) {
        text += QStringLiteral(" reversed");
    }
    if (!settings.user.empty() || !settings.password.empty()) {
        text += QStringLiteral(" user=%1 password=%2")
                    .arg(QString::fromStdString(settings.user),
                         QString::fromStdString(settings.password));
    }
    return text;
}

// Run inside a GNOME session: the settings, the manual proxy for an https
// URL, then (when given) `between` through sh, and both again.
int read_gnome(int argc, char *argv[])
{
    const auto print = [] {
        const ProxySettings settings = read_proxy_settings(&process_variable);
        std::printf("%s\n", described(settings).toUtf8().constData());
        std::printf("proxy %s\n",
                    manual_proxy_for(settings, "https://service.example:8443/ping").c_str());
        std::fflush(stdout);
    };
    print();
    if (argc > 2) {
        QProcess change;
        change.setProcessChannelMode(QProcess::ForwardedChannels);
        change.start(QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromLocal8Bit(argv[2])});
        if (!change.waitForFinished(30000) || change.exitCode() != 0) {
            std::printf("the change failed\n");
            return 1;
        }
        print();
    }
    return 0;
}

} // namespace

class TestProxySettings : public QObject
{
    Q_OBJECT

private:
    QString dbus_run_session;

    struct Run
    {
        QStringList lines;
        QString errors;
        int exit_code = -1;
    };

    // This program with --read-gnome in a GNOME session of its own: a fresh
    // home, a private D-Bus session (so dconf), `settings` ("schema key
    // value") set first; `extra` adds or changes the session's variables.
    Run run_gnome(const QStringList &settings, const QString &between,
                  const QMap<QString, QString> &extra = {}) const
    {
        Run run;
        QTemporaryDir home;
        QProcessEnvironment environment = session_environment(home);
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        environment.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("gnome"));
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            environment.insert(it.key(), it.value());
        }
        QString script = QStringLiteral("set -e\n");
        for (const QString &setting : settings) {
            script += gsettings_command(setting);
        }
        script += QStringLiteral("exec \"$@\"\n");
        QStringList arguments{QStringLiteral("--"),
                              QStringLiteral("sh"),
                              QStringLiteral("-c"),
                              script,
                              QStringLiteral("gnome-session"),
                              QCoreApplication::applicationFilePath(),
                              QStringLiteral("--read-gnome")};
        if (!between.isEmpty()) {
            arguments << between;
        }
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(dbus_run_session, arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished(5000);
            run.errors = QStringLiteral("the session did not end within 60 s\n");
        }
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.lines = QString::fromUtf8(process.readAllStandardOutput())
                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        run.errors += QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    static QString report(const Run &run)
    {
        return QStringLiteral("exit %1\n%2\n%3")
            .arg(run.exit_code)
            .arg(run.lines.join(QLatin1Char('\n')), run.errors);
    }

private slots:
    void initTestCase()
    {
        dbus_run_session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    }

    void desktop_data()
    {
        QTest::addColumn<QStringList>("variables"); // NAME=value
        QTest::addColumn<int>("desktop");
        const int none = static_cast<int>(ProxyDesktop::None);
        const int gnome = static_cast<int>(ProxyDesktop::Gnome);
        const int kde = static_cast<int>(ProxyDesktop::Kde);
        QTest::newRow("nothing") << QStringList{} << none;
        QTest::newRow("GNOME") << QStringList{"XDG_CURRENT_DESKTOP=GNOME"} << gnome;
        QTest::newRow("Ubuntu's GNOME") << QStringList{"XDG_CURRENT_DESKTOP=ubuntu:GNOME"} << gnome;
        QTest::newRow("GNOME Flashback")
            << QStringList{"XDG_CURRENT_DESKTOP=GNOME-Flashback:GNOME"} << gnome;
        QTest::newRow("Plasma") << QStringList{"XDG_CURRENT_DESKTOP=KDE"} << kde;
        QTest::newRow("the first listed wins")
            << QStringList{"XDG_CURRENT_DESKTOP=KDE:GNOME"} << kde;
        QTest::newRow("DESKTOP_SESSION gnome") << QStringList{"DESKTOP_SESSION=gnome"} << gnome;
        QTest::newRow("DESKTOP_SESSION mate") << QStringList{"DESKTOP_SESSION=mate"} << gnome;
        QTest::newRow("GNOME_DESKTOP_SESSION_ID")
            << QStringList{"GNOME_DESKTOP_SESSION_ID=this-is-deprecated"} << gnome;
        QTest::newRow("KDE_FULL_SESSION") << QStringList{"KDE_FULL_SESSION=true"} << kde;
        QTest::newRow("XFCE") << QStringList{"XDG_CURRENT_DESKTOP=XFCE", "DESKTOP_SESSION=xfce"}
                              << none;
        QTest::newRow("sway") << QStringList{"XDG_CURRENT_DESKTOP=sway"} << none;
        QTest::newRow("empty list") << QStringList{"XDG_CURRENT_DESKTOP="} << none;
    }

    // Which desktop's settings apply, as libproxy 0.4 or 0.5 decided it.
    void desktop()
    {
        QFETCH(QStringList, variables);
        QFETCH(int, desktop);
        Variables map;
        for (const QString &variable : variables) {
            const auto equals = variable.indexOf(QLatin1Char('='));
            map[variable.left(equals).toStdString()] = variable.mid(equals + 1).toStdString();
        }
        QCOMPARE(static_cast<int>(proxy_desktop(environment_of(map))), desktop);
        if (desktop == static_cast<int>(ProxyDesktop::None)) {
            QCOMPARE(described(read_proxy_settings(environment_of(map))), QStringLiteral("none"));
        }
    }

    void ignored_data()
    {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("ignored");
        const QStringList domain{"example.com"};
        QTest::newRow("the name") << domain << "example.com" << 443 << true;
        QTest::newRow("in another case") << domain << "EXAMPLE.Com" << 443 << true;
        QTest::newRow("a subdomain") << domain << "a.b.example.com" << 443 << true;
        QTest::newRow("not a longer name") << domain << "badexample.com" << 443 << false;
        QTest::newRow("not a shorter one") << domain << "com" << 443 << false;
        QTest::newRow("a final dot") << domain << "example.com." << 443 << true;
        QTest::newRow("*.name: the name")
            << QStringList{"*.example.com"} << "example.com" << 443 << true;
        QTest::newRow("*.name: a subdomain")
            << QStringList{"*.example.com"} << "www.example.com" << 443 << true;
        QTest::newRow(".name: the name")
            << QStringList{".example.com"} << "example.com" << 443 << true;
        QTest::newRow(".name: a subdomain")
            << QStringList{".example.com"} << "www.example.com" << 443 << true;
        QTest::newRow(".name: not a longer name")
            << QStringList{".example.com"} << "wwwexample.com" << 443 << false;
        QTest::newRow("* alone") << QStringList{"*"} << "anything.test" << 443 << true;
        QTest::newRow("* alone, an address") << QStringList{"*"} << "10.1.2.3" << 443 << true;
        QTest::newRow("other globs name nothing")
            << QStringList{"exa*.com", "*example.com"} << "example.com" << 443 << false;
        QTest::newRow("localhost") << QStringList{"localhost"} << "localhost" << 443 << true;
        QTest::newRow("localhost is a name, not 127.0.0.1")
            << QStringList{"localhost"} << "127.0.0.1" << 443 << false;
        QTest::newRow("127.0.0.1 is an address, not localhost")
            << QStringList{"127.0.0.1", "::1"} << "localhost" << 443 << false;
        QTest::newRow("<local>: a plain name")
            << QStringList{"<local>"} << "intranet" << 443 << true;
        QTest::newRow("<local>: not a dotted one")
            << QStringList{"<local>"} << "intranet.example" << 443 << false;
        QTest::newRow("<local>: not an IPv6 address")
            << QStringList{"<local>"} << "::1" << 443 << false;
        QTest::newRow("IPv4 address") << QStringList{"192.168.1.1"} << "192.168.1.1" << 443 << true;
        QTest::newRow("another IPv4 address")
            << QStringList{"192.168.1.1"} << "192.168.1.2" << 443 << false;
        QTest::newRow("an address names no name")
            << QStringList{"192.168.1.1"} << "192.168.1.1.example" << 443 << false;
        QTest::newRow("IPv6 address") << QStringList{"::1"} << "::1" << 443 << true;
        QTest::newRow("IPv6, another spelling")
            << QStringList{"0:0:0:0:0:0:0:1"} << "::1" << 443 << true;
        QTest::newRow("IPv6 in brackets") << QStringList{"[::1]"} << "::1" << 443 << true;
        QTest::newRow("host in brackets") << QStringList{"::1"} << "[::1]" << 443 << true;
        QTest::newRow("IPv6 with a zone")
            << QStringList{"fe80::1"} << "fe80::1%eth0" << 443 << true;
        QTest::newRow("IPv4 is not IPv6")
            << QStringList{"::ffff:127.0.0.1"} << "127.0.0.1" << 443 << false;
        QTest::newRow("CIDR v4, inside")
            << QStringList{"10.0.0.0/8"} << "10.255.1.2" << 443 << true;
        QTest::newRow("CIDR v4, outside")
            << QStringList{"10.0.0.0/8"} << "11.0.0.1" << 443 << false;
        QTest::newRow("CIDR v4, 127/8") << QStringList{"127.0.0.0/8"} << "127.0.0.1" << 443 << true;
        QTest::newRow("CIDR v4, /0") << QStringList{"0.0.0.0/0"} << "8.8.8.8" << 443 << true;
        QTest::newRow("CIDR v4, /32") << QStringList{"10.1.2.3/32"} << "10.1.2.4" << 443 << false;
        QTest::newRow("CIDR v4, /27 inside")
            << QStringList{"192.168.1.64/27"} << "192.168.1.95" << 443 << true;
        QTest::newRow("CIDR v4, /27 outside")
            << QStringList{"192.168.1.64/27"} << "192.168.1.96" << 443 << false;
        QTest::newRow("netmask") << QStringList{"172.16.0.0/255.240.0.0"} << "172.31.9.9" << 443
                                 << true;
        QTest::newRow("netmask, outside")
            << QStringList{"172.16.0.0/255.240.0.0"} << "172.32.0.1" << 443 << false;
        QTest::newRow("CIDR v6, inside")
            << QStringList{"fd00::/8"} << "fd12:3456::1" << 443 << true;
        QTest::newRow("CIDR v6, outside") << QStringList{"fd00::/8"} << "fe80::1" << 443 << false;
        QTest::newRow("CIDR v6, /10") << QStringList{"fe80::/10"} << "febf::1" << 443 << true;
        QTest::newRow("CIDR v6 names no IPv4") << QStringList{"::/0"} << "10.0.0.1" << 443 << false;
        QTest::newRow("CIDR names no name")
            << QStringList{"10.0.0.0/8"} << "ten.example" << 443 << false;
        QTest::newRow("name:port, that port")
            << QStringList{"example.com:8443"} << "www.example.com" << 8443 << true;
        QTest::newRow("name:port, another port")
            << QStringList{"example.com:8443"} << "example.com" << 443 << false;
        QTest::newRow("IPv4:port") << QStringList{"10.0.0.1:443"} << "10.0.0.1" << 443 << true;
        QTest::newRow("[IPv6]:port") << QStringList{"[::1]:443"} << "::1" << 443 << true;
        QTest::newRow("[IPv6]:port, another port")
            << QStringList{"[::1]:80"} << "::1" << 443 << false;
        QTest::newRow("the second entry")
            << QStringList{"a.test", " 10.0.0.0/8 "} << "10.9.9.9" << 443 << true;
        QTest::newRow("empty list") << QStringList{} << "example.com" << 443 << false;
        QTest::newRow("garbage") << QStringList{"",
                                                " ",
                                                ":",
                                                "[",
                                                "[::1",
                                                "[::1]x",
                                                "a:b",
                                                "a:0",
                                                "a:99999",
                                                "/",
                                                "10.0.0.0/33",
                                                "10.0.0.0/",
                                                "::/129",
                                                "x/8",
                                                "10.0.0.0/255.0.255.0",
                                                "..",
                                                "a..b",
                                                "*.",
                                                "\xff\xfe",
                                                "name with space"}
                                 << "example.com" << 443 << false;
        QTest::newRow("garbage against an address")
            << QStringList{"", ":", "[", "10.0.0.0/33", "/", "*.", "1.2.3.4:0"} << "1.2.3.4" << 443
            << false;
        QTest::newRow("an empty host")
            << QStringList{"*.example.com", "<local>"} << "" << 443 << false;
    }

    void ignored()
    {
        QFETCH(QStringList, patterns);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, ignored);
        std::vector<std::string> list;
        for (const QString &pattern : patterns) {
            list.push_back(pattern.toLatin1().toStdString());
        }
        QCOMPARE(host_is_ignored(list, host.toStdString(), port), ignored);
    }

    void manual_proxy_data()
    {
        QTest::addColumn<QString>("settings"); // kioslaverc's [Proxy Settings] lines, or "gnome"
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy");
        const QString all =
            QStringLiteral("ProxyType=1\nhttpProxy=http://h.test 1\nhttpsProxy=http://s.test 2\n"
                           "socksProxy=socks://k.test 3\n");
        const QString socks_only = QStringLiteral("ProxyType=1\nsocksProxy=k.test 3\n");
        QTest::newRow("https: the https proxy") << all << "https://service.test/"
                                                << "http://s.test:2";
        QTest::newRow("http: the http proxy") << all << "http://service.test/"
                                              << "http://h.test:1";
        QTest::newRow("ftp: socks") << all << "ftp://service.test/"
                                    << "socks5h://k.test:3";
        QTest::newRow("https without its own: socks") << socks_only << "https://service.test/"
                                                      << "socks5h://k.test:3";
        QTest::newRow("https, only an http proxy: direct")
            << "ProxyType=1\nhttpProxy=http://h.test 1\n"
            << "https://service.test/"
            << "";
        QTest::newRow("an https proxy") << "ProxyType=1\nhttpsProxy=https://s.test 2\n"
                                        << "https://service.test/"
                                        << "https://s.test:2";
        QTest::newRow("socks in the https slot") << "ProxyType=1\nhttpsProxy=socks5://k.test 3\n"
                                                 << "https://service.test/"
                                                 << "socks5h://k.test:3";
        QTest::newRow("socks4") << "ProxyType=1\nsocksProxy=socks4://k.test 3\n"
                                << "https://service.test/"
                                << "socks4a://k.test:3";
        QTest::newRow("IPv6 proxy") << "ProxyType=1\nhttpsProxy=http://[fd00::1] 2\n"
                                    << "https://service.test/"
                                    << "http://[fd00::1]:2";
        QTest::newRow("ignored host: direct") << all + "NoProxyFor=.service.test\n"
                                              << "https://www.service.test:8443/"
                                              << "";
        QTest::newRow("ignored host and port: direct") << all + "NoProxyFor=service.test:443\n"
                                                       << "https://service.test/ping"
                                                       << "";
        QTest::newRow("another port: proxy") << all + "NoProxyFor=service.test:443\n"
                                             << "https://service.test:8443/"
                                             << "http://s.test:2";
        QTest::newRow("ignored IPv6 host") << all + "NoProxyFor=::1\n"
                                           << "https://[::1]:8443/"
                                           << "";
        QTest::newRow("reversed: listed goes through")
            << all + "NoProxyFor=service.test\nReversedException=true\n"
            << "https://service.test/"
            << "http://s.test:2";
        QTest::newRow("reversed: the rest is direct")
            << all + "NoProxyFor=service.test\nReversedException=true\n"
            << "https://other.test/"
            << "";
        QTest::newRow("a host that is no host: direct")
            << "ProxyType=1\nhttpsProxy=http://bad/host 2\n"
            << "https://service.test/"
            << "";
        QTest::newRow("no mode: direct") << "ProxyType=0\nhttpsProxy=http://s.test 2\n"
                                         << "https://service.test/"
                                         << "";
        QTest::newRow("not a URL") << all << "service.test"
                                   << "";
        QTest::newRow("gnome, credentials encoded")
            << "gnome"
            << "https://service.test/"
            << "http://u%40d%3Ax:p%2F%3F%23%40%25%20%C3%A9~-._@s.test:2";
        QTest::newRow("gnome, socks: no credentials") << "gnome"
                                                      << "ftp://service.test/"
                                                      << "socks5h://k.test:3";
    }

    // The proxy libcurl is given for one request.
    void manual_proxy()
    {
        QFETCH(QString, settings);
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        ProxySettings read;
        if (settings == QLatin1String("gnome")) {
            read.mode = ProxySettings::Mode::Manual;
            read.https = {"s.test", 2, {}};
            read.socks = {"k.test", 3, {}};
            read.user = "u@d:x";
            read.password = "p/?#@% \xC3\xA9~-._";
        } else {
            read = kde_proxy_settings_from(
                (QStringLiteral("[Proxy Settings]\n") + settings).toStdString(),
                environment_of({}));
        }
        const std::string chosen = manual_proxy_for(read, url.toStdString());
        QCOMPARE(QString::fromStdString(chosen), proxy);
        QVERIFY(ProxyRoute::read_as_written(chosen));
        if (!read.password.empty()) {
            QVERIFY(ProxyRoute::masked(chosen).find("%2F") == std::string::npos);
        }
    }

    void kioslaverc_data()
    {
        QTest::addColumn<QByteArray>(
            "file"); // kioslaverc's bytes; "<missing>", "<folder>", "<fifo>"
        QTest::addColumn<QString>("settings");
        const QByteArray group = "[Proxy Settings]\n";
        QTest::newRow("none") << group + "ProxyType=0\n"
                              << "none (KDE settings)";
        QTest::newRow("manual, as Plasma writes it")
            << group + "ProxyType=1\nhttpProxy=http://127.0.0.1 3128\nhttpsProxy=http://127.0.0.1 "
                       "3129\nsocksProxy=socks://10.0.0.1 1080\nftpProxy=\nNoProxyFor=localhost,"
                       "127.0.0.1\nReversedException=false\n"
            << "manual (KDE settings) http=http://127.0.0.1:3128 https=http://127.0.0.1:3129 "
               "socks=socks://10.0.0.1:1080 ignore=localhost|127.0.0.1";
        QTest::newRow("manual, host:port and no scheme")
            << group + "ProxyType=1\nhttpsProxy=http://proxy.test:8080/\nhttpProxy=proxy.test 80\n"
            << "manual (KDE settings) http=proxy.test:80 https=http://proxy.test:8080";
        QTest::newRow("manual, user information left out")
            << group + "ProxyType=1\nhttpsProxy=http://user:secret@proxy.test 8080\n"
            << "manual (KDE settings) https=http://proxy.test:8080";
        QTest::newRow("manual, no port") << group + "ProxyType=1\nhttpsProxy=http://proxy.test\n"
                                         << "manual (KDE settings)";
        QTest::newRow("manual, a port that is none")
            << group + "ProxyType=1\nhttpsProxy=http://proxy.test 80x\nhttpProxy=h.test:70000\n"
            << "manual (KDE settings)";
        QTest::newRow("manual, reversed, a list with spaces")
            << group +
                   "ProxyType=1\nNoProxyFor=a.test, .b.test ,10.0.0.0/8\nReversedException=true\n"
            << "manual (KDE settings) ignore=a.test|.b.test|10.0.0.0/8 reversed";
        QTest::newRow("PAC") << group + "ProxyType=2\nProxy Config Script=http://pac.test/p.pac\n"
                             << "pac (KDE settings) url=http://pac.test/p.pac";
        QTest::newRow("PAC, a local path")
            << group + "ProxyType=2\nProxy Config Script=/etc/proxy.pac\n"
            << "pac (KDE settings) url=file:///etc/proxy.pac";
        QTest::newRow("PAC without a script: direct, not WPAD")
            << group + "ProxyType=2\nProxy Config Script=\n"
            << "none (KDE settings)";
        QTest::newRow("PAC ignores NoProxyFor")
            << group + "ProxyType=2\nProxy Config Script=http://p.test/\nNoProxyFor=a.test\n"
            << "pac (KDE settings) url=http://p.test/";
        QTest::newRow("WPAD") << group + "ProxyType=3\n"
                              << "wpad (KDE settings)";
        QTest::newRow("variables")
            << group + "ProxyType=4\nhttpsProxy=CORP_PROXY\nhttpProxy=UNSET_ONE\nsocksProxy="
                       "CORP_SOCKS\nNoProxyFor=CORP_NO_PROXY\n"
            << "variables (KDE settings) https=http://corp.test:3128 socks=corp.test:1080 "
               "ignore=.corp.test|10.0.0.0/8";
        QTest::newRow("unknown type") << group + "ProxyType=7\nhttpsProxy=h.test 1\n"
                                      << "none (KDE settings)";
        QTest::newRow("type not a number") << group + "ProxyType=one\n"
                                           << "none (KDE settings)";
        QTest::newRow("escapes")
            << group + "ProxyType=2\nProxy Config Script=\\shttp://p.test/a\\x20b\\\\c\\t\n"
            << "pac (KDE settings) url= http://p.test/a b\\c\t";
        QTest::newRow("an unknown escape leaves the entry out")
            << group + "ProxyType=1\nhttpsProxy=http://h.test\\q 1\n"
            << "manual (KDE settings)";
        QTest::newRow("a short \\x leaves the entry out")
            << group + "ProxyType=3\nProxyType=2\nProxy Config Script=http://p.test/\\x2\n"
            << "none (KDE settings)";
        QTest::newRow("[$e] expands variables")
            << group + "ProxyType=2\nProxy Config Script[$e]=http://$PAC_HOST/${PAC_FILE}$$x\n"
            << "pac (KDE settings) url=http://pac.test/p.pac$x";
        QTest::newRow("[$e] never runs a command")
            << group + "ProxyType=2\nProxy Config Script[$e]=http://$(hostname)/p.pac\n"
            << "none (KDE settings)";
        QTest::newRow("without [$e] nothing is expanded")
            << group + "ProxyType=2\nProxy Config Script=http://$PAC_HOST/\n"
            << "pac (KDE settings) url=http://$PAC_HOST/";
        QTest::newRow("a localised key is not the key")
            << group + "ProxyType=2\nProxy Config Script[de]=http://de.test/\n"
            << "none (KDE settings)";
        QTest::newRow("[$i] and [$d]")
            << group + "ProxyType[$i] =3\nNoProxyFor=a.test\nNoProxyFor[$d]=\n"
            << "wpad (KDE settings)";
        QTest::newRow("the last value wins, groups merge, comments")
            << QByteArray("# a comment\n[Proxy Settings]\nProxyType=3\n[Other]\nProxyType=0\n"
                          "[Proxy Settings]\n  # another\n ProxyType = 2 \n"
                          "Proxy Config Script=http://p.test/\n")
            << "pac (KDE settings) url=http://p.test/";
        QTest::newRow("other groups only")
            << QByteArray("[Proxy Settings][Nested]\nProxyType=3\n[proxy settings]\nProxyType=3\n")
            << "none (KDE settings)";
        QTest::newRow("immutable group header")
            << QByteArray("[Proxy Settings][$i]\nProxyType=3\n") << "wpad (KDE settings)";
        QTest::newRow("a broken header hides what follows")
            << group + "ProxyType=3\n[Proxy Settings\nProxyType=0\n"
            << "wpad (KDE settings)";
        QTest::newRow("CRLF") << QByteArray("[Proxy Settings]\r\nProxyType=3\r\n")
                              << "wpad (KDE settings)";
        QByteArray garbage("\xff[\n=\n[]]\n]=[\nProxyType\n\\\n[Proxy Settings]\n\x01=\x02\n"
                           "[$e]=x\n=3\nProxyType=\\");
        garbage.prepend('\0');
        QTest::newRow("garbage") << garbage << "none (KDE settings)";
        QTest::newRow("empty file") << QByteArray() << "none (KDE settings)";
        QTest::newRow("missing file") << QByteArray("<missing>") << "none (KDE settings)";
        QTest::newRow("a folder") << QByteArray("<folder>") << "none (KDE settings)";
        QTest::newRow("a FIFO is not waited on") << QByteArray("<fifo>") << "none (KDE settings)";
        QTest::newRow("larger than 1 MiB")
            << group + "ProxyType=3\n#" + QByteArray(1024 * 1024, 'x') << "none (KDE settings)";
    }

    // kioslaverc as KConfig writes it, read from a file in XDG_CONFIG_HOME.
    void kioslaverc()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, settings);
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const QString path = config.filePath(QStringLiteral("kioslaverc"));
        if (file == "<folder>") {
            QVERIFY(QDir().mkpath(path));
        } else if (file == "<fifo>") {
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (file != "<missing>") {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(file), file.size());
        }
        const Variables variables{{"XDG_CURRENT_DESKTOP", "KDE"},
                                  {"XDG_CONFIG_HOME", config.path().toStdString()},
                                  {"CORP_PROXY", "http://corp.test:3128"},
                                  {"CORP_SOCKS", "corp.test"},
                                  {"CORP_NO_PROXY", ".corp.test,10.0.0.0/8"},
                                  {"PAC_HOST", "pac.test"},
                                  {"PAC_FILE", "p.pac"}};
        QCOMPARE(described(read_proxy_settings(environment_of(variables))), settings);
    }

    // HOME's .config when XDG_CONFIG_HOME is unset or not absolute.
    void kioslaverc_in_home()
    {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral(".config"))));
        QFile out(home.filePath(QStringLiteral(".config/kioslaverc")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("[Proxy Settings]\nProxyType=3\n");
        out.close();
        for (const std::string &config : {std::string(), std::string("relative/config")}) {
            Variables variables{{"KDE_FULL_SESSION", "true"}, {"HOME", home.path().toStdString()}};
            if (!config.empty()) {
                variables["XDG_CONFIG_HOME"] = config;
            }
            QCOMPARE(described(read_proxy_settings(environment_of(variables))),
                     QStringLiteral("wpad (KDE settings)"));
        }
    }

    void gnome_data()
    {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("expected"); // the probe's lines
        QTest::newRow("defaults") << QStringList{}
                                  << QStringList{
                                         "none (GNOME settings) ignore=localhost|127.0.0.0/8|::1",
                                         "proxy "};
        QTest::newRow("manual, with a password")
            << QStringList{"org.gnome.system.proxy mode manual",
                           "org.gnome.system.proxy ignore-hosts ['*.corp.test', '10.0.0.0/8']",
                           "org.gnome.system.proxy.http host proxy.test",
                           "org.gnome.system.proxy.http port 3128",
                           "org.gnome.system.proxy.https host http://[fd00::1]/",
                           "org.gnome.system.proxy.https port 3129",
                           "org.gnome.system.proxy.socks host 10.0.0.9",
                           "org.gnome.system.proxy.socks port 1080",
                           "org.gnome.system.proxy.http use-authentication true",
                           "org.gnome.system.proxy.http authentication-user 'us er'",
                           "org.gnome.system.proxy.http authentication-password \"p@:/'%\xc3\xa9\""}
            << QStringList{"manual (GNOME settings) http=proxy.test:3128 https=fd00::1:3129 "
                           "socks=10.0.0.9:1080 ignore=*.corp.test|10.0.0.0/8 user=us er "
                           "password=p@:/'%\xc3\xa9",
                           "proxy http://us%20er:p%40%3A%2F%27%25%C3%A9@[fd00::1]:3129"};
        QTest::newRow("credentials set but not in use")
            << QStringList{"org.gnome.system.proxy mode manual",
                           "org.gnome.system.proxy ignore-hosts []",
                           "org.gnome.system.proxy.https host proxy.test",
                           "org.gnome.system.proxy.https port 3129",
                           "org.gnome.system.proxy.http authentication-user user",
                           "org.gnome.system.proxy.http authentication-password secret"}
            << QStringList{"manual (GNOME settings) https=proxy.test:3129",
                           "proxy http://proxy.test:3129"};
        QTest::newRow("manual, the service ignored")
            << QStringList{"org.gnome.system.proxy mode manual",
                           "org.gnome.system.proxy ignore-hosts ['service.example:8443']",
                           "org.gnome.system.proxy.https host proxy.test",
                           "org.gnome.system.proxy.https port 3129"}
            << QStringList{
                   "manual (GNOME settings) https=proxy.test:3129 ignore=service.example:8443",
                   "proxy "};
        QTest::newRow("auto, a URL")
            << QStringList{"org.gnome.system.proxy mode auto",
                           "org.gnome.system.proxy ignore-hosts []",
                           "org.gnome.system.proxy autoconfig-url http://pac.test/p.pac"}
            << QStringList{"pac (GNOME settings) url=http://pac.test/p.pac", "proxy "};
        QTest::newRow("auto, no URL: WPAD") << QStringList{"org.gnome.system.proxy mode auto",
                                                           "org.gnome.system.proxy ignore-hosts []"}
                                            << QStringList{"wpad (GNOME settings)", "proxy "};
    }

    // GNOME's settings through GSettings and dconf, as gsettings wrote them.
    void gnome()
    {
        QFETCH(QStringList, settings);
        QFETCH(QStringList, expected);
        QVERIFY2(!dbus_run_session.isEmpty(), "dbus-run-session is missing (package dbus-bin)");
        const Run run = run_gnome(settings, {});
        QVERIFY2(run.exit_code == 0, qPrintable(report(run)));
        QCOMPARE(run.lines, expected);
    }

    // A value another process changes between two reads is seen by the
    // second, with no main loop running: dconf checks its change flag on
    // every read.
    void gnome_changed_between_reads()
    {
        QVERIFY2(!dbus_run_session.isEmpty(), "dbus-run-session is missing (package dbus-bin)");
        const Run run =
            run_gnome({"org.gnome.system.proxy mode none", "org.gnome.system.proxy ignore-hosts []",
                       "org.gnome.system.proxy.https host proxy.test",
                       "org.gnome.system.proxy.https port 3129"},
                      QStringLiteral("gsettings set org.gnome.system.proxy mode manual && "
                                     "gsettings set org.gnome.system.proxy.https port 4000"));
        QVERIFY2(run.exit_code == 0, qPrintable(report(run)));
        QCOMPARE(run.lines, (QStringList{"none (GNOME settings)", "proxy ",
                                         "manual (GNOME settings) https=proxy.test:4000",
                                         "proxy http://proxy.test:4000"}));
    }

    void gnome_without_settings_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::newRow("no schema at all") << "schemas";
        QTest::newRow("other schemas, not the proxy's") << "schema";
        QTest::newRow("no settings backend") << "backend";
    }

    // A GNOME session whose system lacks the schema (GSettings would abort
    // on it) or a settings backend: no settings, and the process goes on.
    void gnome_without_settings()
    {
        QFETCH(QString, missing);
        QVERIFY2(!dbus_run_session.isEmpty(), "dbus-run-session is missing (package dbus-bin)");
        QTemporaryDir schemas;
        QMap<QString, QString> extra;
        if (missing == QLatin1String("backend")) {
            extra.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        } else {
            extra.insert(QStringLiteral("GSETTINGS_SCHEMA_DIR"), schemas.path());
            extra.insert(QStringLiteral("XDG_DATA_DIRS"), schemas.path());
        }
        if (missing == QLatin1String("schema")) {
            QFile schema(schemas.filePath(QStringLiteral("org.example.other.gschema.xml")));
            QVERIFY(schema.open(QIODevice::WriteOnly));
            schema.write(
                "<schemalist><schema id=\"org.example.other\" path=\"/org/example/other/\">"
                "<key name=\"mode\" type=\"s\"><default>'manual'</default></key>"
                "</schema></schemalist>\n");
            schema.close();
            QCOMPARE(QProcess::execute(QStringLiteral("glib-compile-schemas"), {schemas.path()}),
                     0);
        }
        const Run run = run_gnome({}, {}, extra);
        QVERIFY2(run.exit_code == 0, qPrintable(report(run)));
        QCOMPARE(run.lines, (QStringList{"none", "proxy "}));
    }
};

int main(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], "--read-gnome") == 0) {
        return read_gnome(argc, argv);
    }
    return exec_without_desktop<TestProxySettings>(argc, argv);
}

#include "test_proxy_settings.moc"
