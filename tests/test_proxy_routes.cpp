// The client finds its proxy as a desktop session would give it: GNOME's
// settings through real GSettings and dconf in a private D-Bus session, KDE's
// kioslaverc, and PAC files served over plain HTTP on loopback. Each case runs
// proxy_probe inside such a session, in a fresh home and with no proxy
// variables unless the case sets one, and proves the route in squid's access
// log: the CONNECT is there, or it is not.
#include "certificates.h"
#include "https_server.h"
#include "session_environment.h"
#include "squid_proxy.h"
#include "window_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

enum class Desktop
{
    Gnome,
    Kde
};

// {squid}: squid's port; {other_squid}: a second squid's; {pac}: the PAC
// server's port.
struct Session
{
    Desktop desktop = Desktop::Gnome;
    QStringList settings; // GNOME: "schema key value" for gsettings; KDE: kioslaverc lines
    QString https_proxy;  // set in the session when not null
};

const char *const PING_PATH = WindowDriver::PING_PATH;

// The GNOME http proxy's credentials, which only basic_squid takes.
const QString PROXY_USER = QStringLiteral("alice");
const QString PROXY_PASSWORD = QStringLiteral("s3cret@p%ss w/rd");

// How the PAC holds the first lookup.
enum class Stuck
{
    SilentServer, // the server accepts the connection and never answers
    NeverReturns, // FindProxyForURL loops
    AllocatesWithoutEnd,
};

struct ProbeRun
{
    long probe_pid = 0; // the probe's process id, for the evaluators it started
    QStringList lines;  // what the probe printed
    QString errors;     // and its session's standard error
    int exit_code = -1;
};

} // namespace

Q_DECLARE_METATYPE(Desktop)
Q_DECLARE_METATYPE(Stuck)
Q_DECLARE_METATYPE(Session)

class TestProxyRoutes : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<LoopbackHttpsServer> service;
    std::unique_ptr<LoopbackHttpsServer> pac_server; // plain HTTP
    std::unique_ptr<SquidProxy> squid;
    std::unique_ptr<SquidProxy> other_squid; // where a changed setting points
    std::unique_ptr<SquidProxy> basic_squid; // asks for a user name and password (Basic)
    QString dbus_run_session;

    QString expanded(QString text) const
    {
        return text.replace(QStringLiteral("{squid}"), QString::number(squid->port()))
            .replace(QStringLiteral("{other_squid}"), QString::number(other_squid->port()))
            .replace(QStringLiteral("{basic_squid}"), QString::number(basic_squid->port()))
            .replace(QStringLiteral("{pac}"), QString::number(pac_server->port()));
    }

    QString service_target() const { return QStringLiteral("127.0.0.1:%1").arg(service->port()); }

    // Runs the probe in a desktop session of its own: a fresh home, the
    // variables such a session sets, and the session's proxy settings.
    // `on_line` sees each line the probe prints as it arrives, with the
    // session's home folder.
    using LineWatcher = std::function<void(const QString &line, const QString &home)>;

    ProbeRun run_probe(const Session &session, const QStringList &probe_arguments,
                       const LineWatcher &on_line = {}) const
    {
        ProbeRun run;
        QTemporaryDir home;
        if (!home.isValid()) {
            run.errors = QStringLiteral("no temporary home");
            return run;
        }
        QProcessEnvironment environment = session_environment(home);
        const QString config = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
        QString script = QStringLiteral("set -e\n");
        if (session.desktop == Desktop::Gnome) {
            environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
            environment.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("gnome"));
            for (const QString &setting : session.settings) {
                script += gsettings_command(expanded(setting));
            }
        } else {
            // As Plasma 5 sets them.
            environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
            environment.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("plasma"));
            environment.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
            environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
            QFile kioslaverc(config + QStringLiteral("/kioslaverc"));
            if (!kioslaverc.open(QIODevice::WriteOnly)) {
                run.errors = QStringLiteral("cannot write kioslaverc");
                return run;
            }
            kioslaverc.write(
                expanded(QStringLiteral("[Proxy Settings]\n") + session.settings.join('\n') + '\n')
                    .toUtf8());
        }
        if (!session.https_proxy.isNull()) {
            environment.insert(QStringLiteral("https_proxy"), expanded(session.https_proxy));
        }
        // The probe keeps the shell's process id.
        script += QStringLiteral("echo $$ >\"$HOME/probe.pid\"\nexec \"$@\"\n");

        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(dbus_run_session,
                      QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                  script, QStringLiteral("desktop-session"),
                                  QStringLiteral(PROXY_PROBE)} +
                          probe_arguments);
        QElapsedTimer clock;
        clock.start();
        const auto take_lines = [&] {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (!line.isEmpty()) {
                    run.lines << line;
                    if (on_line) {
                        on_line(line, home.path());
                    }
                }
            }
        };
        while (process.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
            process.waitForReadyRead(100);
            take_lines();
        }
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            run.errors = QStringLiteral("the session did not end within 60 s\n");
        }
        process.waitForFinished(5000);
        take_lines();
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        const QString rest = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        if (!rest.isEmpty()) {
            run.lines << rest;
        }
        run.errors += QString::fromUtf8(process.readAllStandardError());
        QFile probe_pid(home.filePath(QStringLiteral("probe.pid")));
        if (probe_pid.open(QIODevice::ReadOnly)) {
            run.probe_pid = probe_pid.readAll().trimmed().toLong();
        }
        return run;
    }

    static QString report(const ProbeRun &run)
    {
        return QStringLiteral("exit %1\n%2\n%3")
            .arg(run.exit_code)
            .arg(run.lines.join(QLatin1Char('\n')), run.errors);
    }

    QStringList ping_arguments(int pings, const QString &between = {}) const
    {
        QStringList arguments{QStringLiteral("ping"), QString::fromStdString(service->base_url()),
                              QString::fromStdString(pki->ca_file()), QString::number(pings)};
        if (!between.isNull()) {
            arguments << expanded(between);
        }
        return arguments;
    }

    // The PAC evaluators that the probe with process id `probe` started and
    // that still run: each is told its client's process id.
    QStringList leftover_helpers(long probe) const
    {
        const QString helper =
            QFileInfo(QStringLiteral(PROXY_PROBE))
                .dir()
                .filePath(QStringLiteral("../libexec/veltrane-client/veltrane-pac-evaluator"));
        const QString canonical = QFileInfo(helper).canonicalFilePath();
        QStringList found;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() != canonical) {
                continue;
            }
            // Other tests of this build, run beside this one (ctest -j), start
            // the same evaluator from their own clients: those are not this session's.
            QFile arguments(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (arguments.open(QIODevice::ReadOnly) &&
                arguments.readAll().split('\0').value(1).toLong() == probe) {
                found << entry;
            }
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        clear_proxy_environment();
        dbus_run_session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        QVERIFY2(!dbus_run_session.isEmpty(), "dbus-run-session is missing (package dbus-bin)");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty(),
                 "gsettings is missing (package libglib2.0-bin)");
        try {
            pki = std::make_unique<TemporaryPki>();
            LoopbackHttpsServer::Options options;
            options.certificate_file = pki->loopback().certificate_file;
            options.key_file = pki->loopback().key_file;
            service = std::make_unique<LoopbackHttpsServer>(options);
            service->set_reply(PING_PATH, Reply::with_status(200));

            SquidProxy::Options squid_options;
            squid_options.service_port = service->port();
            squid = std::make_unique<SquidProxy>(squid_options);
            other_squid = std::make_unique<SquidProxy>(squid_options);
            SquidProxy::Options basic_options = squid_options;
            basic_options.mode = SquidProxy::Mode::Basic;
            basic_options.user = PROXY_USER;
            basic_options.password = PROXY_PASSWORD;
            basic_squid = std::make_unique<SquidProxy>(basic_options);

            LoopbackHttpsServer::Options plain;
            plain.transport = LoopbackHttpsServer::Transport::Plain;
            pac_server = std::make_unique<LoopbackHttpsServer>(plain);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        const auto pac = [](const QString &answer) {
            Reply reply = Reply::with_status(
                200, QStringLiteral("function FindProxyForURL(url, host) { return \"%1\"; }\n")
                         .arg(answer)
                         .toStdString());
            reply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
            return reply;
        };
        pac_server->set_reply("/proxy.pac",
                              pac(QStringLiteral("PROXY 127.0.0.1:%1").arg(squid->port())));
        pac_server->set_reply("/direct.pac", pac(QStringLiteral("DIRECT")));
        pac_server->set_reply("/basic.pac",
                              pac(QStringLiteral("PROXY 127.0.0.1:%1").arg(basic_squid->port())));
        // The largest script the client takes, and one byte more.
        const auto padded = [&](int size) {
            Reply reply = pac(QStringLiteral("PROXY 127.0.0.1:%1").arg(squid->port()));
            reply.body += "//";
            reply.body.resize(static_cast<std::size_t>(size), 'x');
            return reply;
        };
        pac_server->set_reply("/largest.pac", padded(1024 * 1024));
        pac_server->set_reply("/too-large.pac", padded(1024 * 1024 + 1));
        // Accepts the connection and never answers.
        pac_server->set_reply("/stall.pac", Reply::of_kind(Reply::Kind::NeverAnswer));
    }

    void cleanupTestCase()
    {
        pac_server.reset();
        basic_squid.reset();
        other_squid.reset();
        squid.reset();
        service.reset();
        pki.reset();
    }

    void route_data()
    {
        QTest::addColumn<Session>("session");
        QTest::addColumn<QString>("route"); // what the probe decides
        QTest::addColumn<bool>("through_squid");

        const QString proxy = QStringLiteral("route proxy http://127.0.0.1:{squid}");
        const QString direct = QStringLiteral("route direct");
        const QStringList gnome_manual{
            "org.gnome.system.proxy mode manual",
            "org.gnome.system.proxy.https host 127.0.0.1",
            "org.gnome.system.proxy.https port {squid}",
            "org.gnome.system.proxy ignore-hosts []",
        };
        // GNOME's default ignore-hosts holds 127.0.0.0/8, where the service is.
        const auto gnome_pac = [](const char *file) {
            return QStringList{"org.gnome.system.proxy mode auto",
                               "org.gnome.system.proxy ignore-hosts []",
                               QStringLiteral("org.gnome.system.proxy autoconfig-url "
                                              "http://127.0.0.1:{pac}/%1")
                                   .arg(QLatin1String(file))};
        };
        const QStringList kde_manual{"ProxyType=1", "httpsProxy=http://127.0.0.1 {squid}",
                                     "NoProxyFor="};

        QTest::newRow("GNOME, manual https proxy")
            << Session{Desktop::Gnome, gnome_manual, {}} << proxy << true;
        QTest::newRow("GNOME, ignore-hosts names the service")
            << Session{Desktop::Gnome,
                       gnome_manual + QStringList{"org.gnome.system.proxy ignore-hosts "
                                                  "['localhost', '127.0.0.1']"},
                       {}}
            << direct << false;
        // An address range: the service's 127.0.0.1 is in 127.0.0.0/8.
        QTest::newRow("GNOME, ignore-hosts holds a CIDR range")
            << Session{Desktop::Gnome,
                       gnome_manual + QStringList{"org.gnome.system.proxy ignore-hosts "
                                                  "['*.corp.example', '127.0.0.0/8']"},
                       {}}
            << direct << false;
        QTest::newRow("GNOME, ignore-hosts with a range that holds not the service")
            << Session{Desktop::Gnome,
                       gnome_manual + QStringList{"org.gnome.system.proxy ignore-hosts "
                                                  "['10.0.0.0/8', '::1/128']"},
                       {}}
            << proxy << true;
        QTest::newRow("GNOME, autoconfig URL: a script of 1 MiB")
            << Session{Desktop::Gnome, gnome_pac("largest.pac"), {}} << proxy << true;
        QTest::newRow("GNOME, no proxy")
            << Session{Desktop::Gnome, {"org.gnome.system.proxy mode none"}, {}} << direct << false;
        QTest::newRow("GNOME, autoconfig URL: PROXY")
            << Session{Desktop::Gnome, gnome_pac("proxy.pac"), {}} << proxy << true;
        QTest::newRow("GNOME, autoconfig URL: DIRECT")
            << Session{Desktop::Gnome, gnome_pac("direct.pac"), {}} << direct << false;
        QTest::newRow("KDE, manual proxy")
            << Session{Desktop::Kde, kde_manual, {}} << proxy << true;
        QTest::newRow("KDE, no proxy for the service")
            << Session{Desktop::Kde,
                       {"ProxyType=1", "httpsProxy=http://127.0.0.1 {squid}",
                        "NoProxyFor=localhost,127.0.0.1"},
                       {}}
            << direct << false;
        QTest::newRow("KDE, PAC: PROXY")
            << Session{Desktop::Kde,
                       {"ProxyType=2", "Proxy Config Script=http://127.0.0.1:{pac}/proxy.pac"},
                       {}}
            << proxy << true;
        QTest::newRow("KDE, PAC: DIRECT")
            << Session{Desktop::Kde,
                       {"ProxyType=2", "Proxy Config Script=http://127.0.0.1:{pac}/direct.pac"},
                       {}}
            << direct << false;
        // The proxy variables win over the desktop, whose settings are not read.
        QTest::newRow("https_proxy over GNOME's none")
            << Session{Desktop::Gnome,
                       {"org.gnome.system.proxy mode none"},
                       "http://127.0.0.1:{squid}"}
            << "route from-environment http://127.0.0.1:{squid}" << true;
        // An empty variable counts as unset, as it does for libcurl.
        QTest::newRow("empty https_proxy, GNOME's proxy")
            << Session{Desktop::Gnome, gnome_manual, ""} << proxy << true;
        QTest::newRow("https_proxy over KDE's proxy")
            << Session{Desktop::Kde,
                       {"ProxyType=1", "httpsProxy=http://127.0.0.1 1", "NoProxyFor="},
                       "http://127.0.0.1:{squid}"}
            << "route from-environment http://127.0.0.1:{squid}" << true;
    }

    void route()
    {
        QFETCH(Session, session);
        QFETCH(QString, route);
        QFETCH(bool, through_squid);

        const QString ping_url = QString::fromStdString(service->base_url()) + PING_PATH;
        const ProbeRun decided = run_probe(session, {QStringLiteral("route"), ping_url});
        QVERIFY2(decided.exit_code == 0, qPrintable(report(decided)));
        QCOMPARE(decided.lines.value(0).trimmed(), expanded(route).trimmed());

        const auto tunnels_before = squid->connects_to(service_target()).size();
        const size_t pings_before = service->requests_to(PING_PATH).size();
        const ProbeRun pinged = run_probe(session, ping_arguments(1));
        QVERIFY2(pinged.exit_code == 0, qPrintable(report(pinged)));
        QVERIFY2(pinged.lines.value(0).startsWith(QStringLiteral("ping 1 status 200 ")),
                 qPrintable(report(pinged)));
        QCOMPARE(service->requests_to(PING_PATH).size(), pings_before + 1);
        if (through_squid) {
            // squid logs a tunnel when it closes.
            QVERIFY2(squid->wait_for_connect(service_target(), 200), qPrintable(squid->logs()));
            QCOMPARE(squid->connects_to(service_target()).size(), tunnels_before + 1);
        } else {
            QCOMPARE(squid->connects_to(service_target()).size(), tunnels_before);
        }
    }

    void decision_data()
    {
        QTest::addColumn<Session>("session");
        QTest::addColumn<QString>("request"); // the URL the probe asks about
        QTest::addColumn<QString>("route");   // what the probe decides
        const QStringList gnome_manual{
            "org.gnome.system.proxy mode manual",
            "org.gnome.system.proxy.https host 127.0.0.1",
            "org.gnome.system.proxy.https port {squid}",
        };
        const QStringList patterns{"org.gnome.system.proxy ignore-hosts "
                                   "['*.corp.example', '192.168.0.0/16']"};
        QTest::newRow("GNOME, ignore-hosts pattern holds the host")
            << Session{Desktop::Gnome, gnome_manual + patterns, {}}
            << "https://service.corp.example/api"
            << "route direct";
        QTest::newRow("GNOME, ignore-hosts pattern, another host")
            << Session{Desktop::Gnome, gnome_manual + patterns, {}} << "https://service.example/api"
            << "route proxy http://127.0.0.1:{squid}";
        QTest::newRow("GNOME, ignore-hosts range holds the address")
            << Session{Desktop::Gnome, gnome_manual + patterns, {}} << "https://192.168.7.9/api"
            << "route direct";
        QTest::newRow("GNOME, ignore-hosts pattern before a PAC script")
            << Session{Desktop::Gnome,
                       {"org.gnome.system.proxy mode auto",
                        "org.gnome.system.proxy autoconfig-url http://127.0.0.1:{pac}/proxy.pac",
                        patterns.first()},
                       {}}
            << "https://service.corp.example/api"
            << "route direct";
        QTest::newRow("KDE, a script of 1 MiB + 1 byte")
            << Session{Desktop::Kde,
                       {"ProxyType=2", "Proxy Config Script=http://127.0.0.1:{pac}/too-large.pac"},
                       {}}
            << "https://127.0.0.1:9/api"
            << "route failed Proxy lookup failed: the PAC script at "
               "http://127.0.0.1:{pac}/too-large.pac is larger than 1 MiB";
    }

    // What the client decides for a request, without sending it.
    void decision()
    {
        QFETCH(Session, session);
        QFETCH(QString, request);
        QFETCH(QString, route);
        const ProbeRun decided = run_probe(session, {QStringLiteral("route"), request});
        QVERIFY2(decided.exit_code == 0, qPrintable(report(decided)));
        QCOMPARE(decided.lines.value(0).trimmed(), expanded(route));
    }

    void gnome_password_stays_in_the_client_data()
    {
        QTest::addColumn<Session>("session");
        QTest::addColumn<bool>("runs_script");
        const QStringList authentication{
            "org.gnome.system.proxy.http use-authentication true",
            "org.gnome.system.proxy.http authentication-user " + PROXY_USER,
            "org.gnome.system.proxy.http authentication-password " + PROXY_PASSWORD,
            "org.gnome.system.proxy ignore-hosts []",
        };
        QTest::newRow("manual https proxy")
            << Session{Desktop::Gnome,
                       authentication +
                           QStringList{"org.gnome.system.proxy.https host 127.0.0.1",
                                       "org.gnome.system.proxy.https port {basic_squid}",
                                       "org.gnome.system.proxy mode manual"},
                       {}}
            << false;
        QTest::newRow("proxy a PAC script names")
            << Session{Desktop::Gnome,
                       authentication + QStringList{"org.gnome.system.proxy autoconfig-url "
                                                    "http://127.0.0.1:{pac}/basic.pac",
                                                    "org.gnome.system.proxy mode auto"},
                       {}}
            << true;
    }

    // A GNOME http proxy with a password: the proxy receives it (squid's
    // Basic authentication logs the user), added by the client; the PAC
    // evaluator never holds it: not in its environment, its arguments or
    // anywhere in its memory, looked at while it runs, between two pings.
    void gnome_password_stays_in_the_client()
    {
        QFETCH(Session, session);
        QFETCH(bool, runs_script);
        const QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Finds the evaluators of the probe that runs the check (its
        // parent) and looks for the password, raw and percent-encoded, in
        // each; 3 when there is none, 4 when its memory could not be read.
        const QString scan = scratch.filePath(QStringLiteral("scan.py"));
        QFile scan_file(scan);
        QVERIFY(scan_file.open(QIODevice::WriteOnly));
        scan_file.write(R"(import os, sys
probe, evaluator, secrets = sys.argv[1], sys.argv[2], [s.encode() for s in sys.argv[3:]]
found = 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        if os.readlink(f"/proc/{pid}/exe") != evaluator:
            continue
        arguments = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        continue
    if len(arguments) < 2 or arguments[1] != probe.encode():
        continue
    found += 1
    held = open(f"/proc/{pid}/environ", "rb").read() + b"\0".join(arguments)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as memory:
        for line in maps:
            span, permissions = line.split()[:2]
            if "r" not in permissions:
                continue
            start, end = (int(x, 16) for x in span.split("-"))
            try:
                memory.seek(start)
                held += memory.read(end - start)
            except (OSError, ValueError, OverflowError):
                pass
    if any(secret in held for secret in secrets):
        sys.exit(1)
    # Its memory was read indeed: the script it runs is there.
    if b"FindProxyForURL" not in held:
        sys.exit(4)
sys.exit(0 if found else 3)
)");
        scan_file.close();
        const QString evaluator =
            QFileInfo(QFileInfo(QStringLiteral(PROXY_PROBE))
                          .dir()
                          .filePath(QStringLiteral("../libexec/veltrane-client/"
                                                   "veltrane-pac-evaluator")))
                .canonicalFilePath();
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(PROXY_PASSWORD));
        // The probe runs the check through sh -c, so sh's parent is the probe.
        QString check = QStringLiteral("python3 %1 \"$PPID\" %2 %3 %4; status=$?; ")
                            .arg(shell_quoted(scan), shell_quoted(evaluator),
                                 shell_quoted(PROXY_PASSWORD), shell_quoted(encoded));
        check += runs_script ? QStringLiteral("[ $status -eq 0 ]")
                             : QStringLiteral("[ $status -eq 0 ] || [ $status -eq 3 ]");
        // libcurl asks without credentials first: squid's 407, then the tunnel.
        const auto tunnels = [this] {
            QVector<SquidProxy::LogEntry> opened;
            for (const SquidProxy::LogEntry &entry : basic_squid->connects_to(service_target())) {
                if (entry.status == 200) {
                    opened << entry;
                }
            }
            return opened;
        };
        const auto tunnels_before = tunnels().size();
        const ProbeRun run = run_probe(session, ping_arguments(2, check));
        QVERIFY2(run.exit_code == 0 && run.lines.size() == 2, qPrintable(report(run)));
        QVERIFY2(run.lines.at(0).startsWith(QStringLiteral("ping 1 status 200 ")),
                 qPrintable(report(run)));
        QVERIFY2(run.lines.at(1).startsWith(QStringLiteral("ping 2 status 200 ")),
                 qPrintable(report(run)));
        // Waited for; the comparison below says what differs.
        static_cast<void>(
            QTest::qWaitFor([&] { return tunnels().size() == tunnels_before + 2; }, 5000));
        const auto opened = tunnels();
        QCOMPARE(opened.size(), tunnels_before + 2);
        QCOMPARE(opened.last().user, PROXY_USER);
    }

    void stalled_pac_data()
    {
        QTest::addColumn<Session>("session");
        QTest::newRow("GNOME") << Session{Desktop::Gnome,
                                          {"org.gnome.system.proxy mode auto",
                                           "org.gnome.system.proxy ignore-hosts []",
                                           "org.gnome.system.proxy autoconfig-url "
                                           "http://127.0.0.1:{pac}/stall.pac"},
                                          {}};
        QTest::newRow("KDE") << Session{
            Desktop::Kde,
            {"ProxyType=2", "Proxy Config Script=http://127.0.0.1:{pac}/stall.pac"},
            {}};
    }

    // A PAC server that accepts and never answers would hold the lookup for
    // far longer than a request may take: the request fails within its own
    // limit, names the proxy lookup, and the next one does not wait longer.
    void stalled_pac()
    {
        QFETCH(Session, session);
        const size_t pings_before = service->requests_to(PING_PATH).size();
        const auto tunnels_before = squid->connects_to(service_target()).size();
        const ProbeRun run = run_probe(session, ping_arguments(2));
        QVERIFY2(run.exit_code == 0 && run.lines.size() == 2, qPrintable(report(run)));
        const QRegularExpression failed(QStringLiteral("^ping (\\d) failed (\\d+) (.*)$"));
        for (int n = 0; n < 2; ++n) {
            const QRegularExpressionMatch match = failed.match(run.lines.at(n));
            QVERIFY2(match.hasMatch(), qPrintable(report(run)));
            // The desktop's rule: every click and tick returns within 5 s.
            QVERIFY2(match.captured(2).toLongLong() <= 5000, qPrintable(report(run)));
            QVERIFY2(match.captured(3).startsWith(QStringLiteral("Proxy lookup")),
                     qPrintable(report(run)));
        }
        QVERIFY2(run.lines.at(0).contains(QStringLiteral("Proxy lookup timed out after")),
                 qPrintable(report(run)));
        // Nothing reached the service, by any route.
        QCOMPARE(service->requests_to(PING_PATH).size(), pings_before);
        QCOMPARE(squid->connects_to(service_target()).size(), tunnels_before);
    }

    void setting_changed_between_requests_data()
    {
        QTest::addColumn<Session>("session");
        QTest::addColumn<QString>("change"); // sh, in the session, after the first request
        // The tunnels each squid sees: the first ping's and the second's.
        QTest::addColumn<int>("squid_tunnels");
        QTest::addColumn<int>("other_squid_tunnels");
        QTest::newRow("GNOME, none to manual")
            << Session{Desktop::Gnome, {"org.gnome.system.proxy mode none"}, {}}
            << "gsettings set org.gnome.system.proxy.https host 127.0.0.1 && "
               "gsettings set org.gnome.system.proxy.https port {squid} && "
               "gsettings set org.gnome.system.proxy ignore-hosts '[]' && "
               "gsettings set org.gnome.system.proxy mode manual"
            << 1 << 0;
        QTest::newRow("KDE, none to manual")
            << Session{Desktop::Kde, {"ProxyType=0"}, {}}
            << "printf '[Proxy Settings]\\nProxyType=1\\nhttpsProxy=http://127.0.0.1 "
               "{squid}\\nNoProxyFor=\\n' >\"$XDG_CONFIG_HOME/kioslaverc\""
            << 1 << 0;
        // Only the port changes: the same host, and most often a file of the
        // same size.
        QTest::newRow("GNOME, one proxy to another")
            << Session{Desktop::Gnome,
                       {"org.gnome.system.proxy.https host 127.0.0.1",
                        "org.gnome.system.proxy.https port {squid}",
                        "org.gnome.system.proxy ignore-hosts []",
                        "org.gnome.system.proxy mode manual"},
                       {}}
            << "gsettings set org.gnome.system.proxy.https port {other_squid}" << 1 << 1;
        QTest::newRow("KDE, one proxy to another")
            << Session{Desktop::Kde,
                       {"ProxyType=1", "httpsProxy=http://127.0.0.1 {squid}", "NoProxyFor="},
                       {}}
            << "printf '[Proxy Settings]\\nProxyType=1\\nhttpsProxy=http://127.0.0.1 "
               "{other_squid}\\nNoProxyFor=\\n' >\"$XDG_CONFIG_HOME/kioslaverc\""
            << 1 << 1;
    }

    // A proxy setting changed while the client runs reaches its next
    // request: the second ping takes the route the new setting names.
    void setting_changed_between_requests()
    {
        QFETCH(Session, session);
        QFETCH(QString, change);
        QFETCH(int, squid_tunnels);
        QFETCH(int, other_squid_tunnels);
        const size_t pings_before = service->requests_to(PING_PATH).size();
        const auto tunnels_before = squid->connects_to(service_target()).size();
        const auto other_tunnels_before = other_squid->connects_to(service_target()).size();
        const ProbeRun run = run_probe(session, ping_arguments(2, change));
        QVERIFY2(run.exit_code == 0 && run.lines.size() == 2, qPrintable(report(run)));
        QVERIFY2(run.lines.at(0).startsWith(QStringLiteral("ping 1 status 200 ")),
                 qPrintable(report(run)));
        QVERIFY2(run.lines.at(1).startsWith(QStringLiteral("ping 2 status 200 ")),
                 qPrintable(report(run)));
        QCOMPARE(service->requests_to(PING_PATH).size(), pings_before + 2);
        // squid logs a tunnel once it closes, a moment after the ping.
        // qWaitFor, not QTRY_COMPARE_WITH_TIMEOUT: Qt 6.8's macro narrows its
        // own milliseconds to int, which -Werror=conversion refuses.
        // Waited for; the comparison below says what differs.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                return squid->connects_to(service_target()).size() ==
                           tunnels_before + squid_tunnels &&
                       other_squid->connects_to(service_target()).size() ==
                           other_tunnels_before + other_squid_tunnels;
            },
            5000));
        QCOMPARE(squid->connects_to(service_target()).size(), tunnels_before + squid_tunnels);
        QCOMPARE(other_squid->connects_to(service_target()).size(),
                 other_tunnels_before + other_squid_tunnels);
    }

    void stuck_lookup_then_mended_data()
    {
        QTest::addColumn<Session>("session");
        QTest::addColumn<Stuck>("stuck");
        QTest::addColumn<QString>("failure"); // the first request's failure, a pattern
        const auto gnome =
            Session{Desktop::Gnome,
                    {"org.gnome.system.proxy mode auto", "org.gnome.system.proxy ignore-hosts []",
                     "org.gnome.system.proxy autoconfig-url "
                     "http://127.0.0.1:{pac}/mended.pac"},
                    {}};
        const auto kde =
            Session{Desktop::Kde,
                    {"ProxyType=2", "Proxy Config Script=http://127.0.0.1:{pac}/mended.pac"},
                    {}};
        const QString timed_out = QStringLiteral("^Proxy lookup timed out after ");
        // Stopped when the evaluator grows too large, refused by the
        // interpreter's heap bound (the script fails, "alloc"), or stopped at
        // the deadline when the engine allocates slowly.
        const QString grew = QStringLiteral(
            "^Proxy lookup (failed: the lookup helper grew past |failed: the PAC script failed: "
            ".*alloc|timed out after )");
        QTest::newRow("GNOME, PAC server silent") << gnome << Stuck::SilentServer << timed_out;
        QTest::newRow("GNOME, FindProxyForURL never returns")
            << gnome << Stuck::NeverReturns << timed_out;
        QTest::newRow("KDE, PAC server silent") << kde << Stuck::SilentServer << timed_out;
        QTest::newRow("KDE, FindProxyForURL never returns")
            << kde << Stuck::NeverReturns << timed_out;
        QTest::newRow("KDE, FindProxyForURL allocates without end")
            << kde << Stuck::AllocatesWithoutEnd << grew;
    }

    // A PAC server that leaves the first connection unanswered, or a PAC
    // script that never returns: the first request fails within its 4.5 s,
    // and once the server answers or the file is mended, the next request of
    // the same client goes through the PAC's proxy. No helper is left
    // running the stuck script.
    void stuck_lookup_then_mended()
    {
        QFETCH(Session, session);
        QFETCH(Stuck, stuck);
        QFETCH(QString, failure);
        const auto pac = [](const QString &body) {
            Reply reply = Reply::with_status(200, body.toStdString());
            reply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
            return reply;
        };
        switch (stuck) {
        case Stuck::SilentServer:
            pac_server->set_reply("/mended.pac", Reply::of_kind(Reply::Kind::NeverAnswer));
            break;
        case Stuck::NeverReturns:
            pac_server->set_reply(
                "/mended.pac",
                pac(QStringLiteral("function FindProxyForURL(url, host) { while (true) {} }\n")));
            break;
        case Stuck::AllocatesWithoutEnd:
            pac_server->set_reply(
                "/mended.pac",
                pac(QStringLiteral("function FindProxyForURL(url, host) { var kept = []; "
                                   "while (true) { kept.push(new Array(100000).join(\"x\") + "
                                   "Math.random()); } }\n")));
            break;
        }
        const auto mended =
            pac(QStringLiteral(
                    "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:%1\"; }\n")
                    .arg(squid->port()));
        const size_t pings_before = service->requests_to(PING_PATH).size();
        const auto tunnels_before = squid->connects_to(service_target()).size();
        // The probe waits between its pings until the test has mended the PAC.
        const QString wait_for_mend =
            QStringLiteral("i=0; while [ ! -e \"$HOME/mended\" ] && [ $i -lt 200 ]; do sleep 0.05; "
                           "i=$((i+1)); done");
        bool mend_marked = false;
        const ProbeRun run = run_probe(
            session, ping_arguments(2, wait_for_mend),
            [&](const QString &line, const QString &home) {
                if (line.startsWith(QStringLiteral("ping 1 "))) {
                    pac_server->set_reply("/mended.pac", mended);
                    mend_marked =
                        QFile(home + QStringLiteral("/mended")).open(QIODevice::WriteOnly);
                }
            });
        QVERIFY2(run.exit_code == 0 && run.lines.size() == 2, qPrintable(report(run)));
        QVERIFY2(mend_marked, "the mark for the probe could not be written in its home");
        const QRegularExpression failed(QStringLiteral("^ping 1 failed (\\d+) (.*)$"));
        const QRegularExpressionMatch first = failed.match(run.lines.at(0));
        QVERIFY2(first.hasMatch(), qPrintable(report(run)));
        QVERIFY2(first.captured(1).toLongLong() <= 4500 + 250, qPrintable(report(run)));
        QVERIFY2(first.captured(2).contains(QRegularExpression(failure)), qPrintable(report(run)));
        QVERIFY2(run.lines.at(1).startsWith(QStringLiteral("ping 2 status 200 ")),
                 qPrintable(report(run)));
        QCOMPARE(service->requests_to(PING_PATH).size(), pings_before + 1);
        // Waited for; the comparison below says what differs.
        static_cast<void>(QTest::qWaitFor(
            [&] { return squid->connects_to(service_target()).size() == tunnels_before + 1; },
            5000));
        QCOMPARE(squid->connects_to(service_target()).size(), tunnels_before + 1);
        // Killed, and gone within moments even on a loaded machine.
        // Waited for; the comparison below says what differs.
        static_cast<void>(
            QTest::qWaitFor([&] { return leftover_helpers(run.probe_pid).isEmpty(); }, 5000));
        QVERIFY(run.probe_pid > 0);
        QCOMPARE(leftover_helpers(run.probe_pid), QStringList());
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestProxyRoutes test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_proxy_routes.moc"
