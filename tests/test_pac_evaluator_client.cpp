// The PAC evaluator as the client sees it: what it is handed, what it is
// asked, and every way it can fail, each costing one lookup. The evaluators
// here are small sh programs that speak the evaluator's protocol.
#include "pac_evaluator_client.h"
#include "session_environment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Clock = PacEvaluatorClient::Clock;

const std::string SCRIPT = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
const std::string SERVICE_URL = "https://127.0.0.1:9/api/v1/client/ping?id=1";

Clock::time_point in_milliseconds(int milliseconds)
{
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// An evaluator that takes the script, says "ok", then runs `on_find` (sh,
// with $url and $host as the client sent them) for each find.
QString write_evaluator(const QTemporaryDir &folder, const QString &on_find,
                        const QString &on_script = QStringLiteral("echo ok"))
{
    const QString path = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
    QFile program(path);
    if (!program.open(QIODevice::WriteOnly)) {
        return {};
    }
    program.write(QStringLiteral("#!/bin/sh\n"
                                 "read -r word size || exit 1\n"
                                 "head -c \"$size\" >'%1'\n"
                                 "%2\n"
                                 "while read -r word seconds offset url host; do\n"
                                 "%3\n"
                                 "done\n")
                      .arg(folder.filePath(QStringLiteral("script")), on_script, on_find)
                      .toUtf8());
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QByteArray environment_of(pid_t pid)
{
    QFile environ_file(QStringLiteral("/proc/%1/environ").arg(pid));
    return environ_file.open(QIODevice::ReadOnly) ? environ_file.readAll() : QByteArray("<none>");
}

} // namespace

class TestPacEvaluatorClient : public QObject
{
    Q_OBJECT

private slots:
    // What the script is shown of a request: an https URL only as far as
    // its port, as browsers do; never a user name, password or fragment.
    void script_arguments_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host");
        QTest::newRow("https, path and query cut")
            << "https://Service.Example:8443/api/v1/ping?id=7#x"
            << "https://service.example:8443/"
            << "service.example";
        QTest::newRow("https, default port") << "https://service.example/a/b"
                                             << "https://service.example/"
                                             << "service.example";
        QTest::newRow("https, IPv6") << "https://[::1]:9/p"
                                     << "https://[::1]:9/"
                                     << "::1";
        QTest::newRow("https, credentials dropped") << "https://user:secret@service.example/p"
                                                    << "https://service.example/"
                                                    << "service.example";
        QTest::newRow("http keeps path and query")
            << "http://user:secret@service.example/a/b?c=d#frag"
            << "http://service.example/a/b?c=d"
            << "service.example";
        QTest::newRow("not a URL") << "nothing here"
                                   << "<none>"
                                   << "<none>";
    }

    void script_arguments()
    {
        QFETCH(QString, request);
        QFETCH(QString, url);
        QFETCH(QString, host);
        const auto arguments = PacEvaluatorClient::script_arguments(request.toStdString());
        QCOMPARE(arguments ? QString::fromStdString(arguments->url) : QStringLiteral("<none>"),
                 url);
        QCOMPARE(arguments ? QString::fromStdString(arguments->host) : QStringLiteral("<none>"),
                 host);
    }

    // The evaluator gets the script's bytes as they are, the cut URL and the
    // host, and the client's clock; its answer comes back as it was written.
    void answers()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path =
            write_evaluator(folder, QStringLiteral("echo \"$seconds $offset $url $host\" >'%1'; "
                                                   "echo 'ok PROXY%20a.test:1;%20DIRECT'")
                                        .arg(folder.filePath(QStringLiteral("asked"))));
        PacEvaluatorClient client(QFile::encodeName(path).toStdString());
        const auto before = static_cast<long long>(std::time(nullptr));
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        QVERIFY2(outcome.pac_result, outcome.failure.c_str());
        QCOMPARE(QString::fromStdString(*outcome.pac_result),
                 QStringLiteral("PROXY a.test:1; DIRECT"));
        QFile script(folder.filePath(QStringLiteral("script")));
        QVERIFY(script.open(QIODevice::ReadOnly));
        QCOMPARE(script.readAll().toStdString(), SCRIPT);
        QFile asked(folder.filePath(QStringLiteral("asked")));
        QVERIFY(asked.open(QIODevice::ReadOnly));
        const QList<QByteArray> fields = asked.readAll().trimmed().split(' ');
        QCOMPARE(fields.size(), 4);
        QVERIFY(fields.at(0).toLongLong() >= before);
        QVERIFY(fields.at(0).toLongLong() <= before + 5);
        std::tm local{};
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &local);
        QCOMPARE(fields.at(1).toLong(), local.tm_gmtoff);
        QCOMPARE(fields.at(2), QByteArray("https://127.0.0.1:9/"));
        QCOMPARE(fields.at(3), QByteArray("127.0.0.1"));
    }

    // Handed nothing but its pipes and /dev/null, and no environment at all,
    // whatever the client holds (a password in a variable, say).
    void what_the_evaluator_is_handed()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_evaluator(folder, QStringLiteral("echo 'ok DIRECT'"));
        const int inherited = ::open("/dev/null", O_RDONLY); // no close-on-exec
        QVERIFY(inherited > STDERR_FILENO);
        qputenv("VELTRANE_TEST_TOKEN", "s3cret");
        PacEvaluatorClient client(QFile::encodeName(path).toStdString());
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        qunsetenv("VELTRANE_TEST_TOKEN");
        ::close(inherited);
        QVERIFY2(outcome.pac_result, outcome.failure.c_str());
        const pid_t evaluator = client.evaluator_pid();
        QVERIFY(evaluator > 0);
        QCOMPARE(environment_of(evaluator), QByteArray());
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(evaluator));
        QStringList open;
        for (const QString &entry : descriptors.entryList(QDir::Files | QDir::System)) {
            // sh keeps the program it runs open: the evaluator's own file.
            if (QFile::symLinkTarget(descriptors.filePath(entry)) !=
                QFileInfo(path).canonicalFilePath()) {
                open << entry;
            }
        }
        open.sort();
        QCOMPARE(open, QStringList({"0", "1", "2"}));
        QCOMPARE(QFile::symLinkTarget(descriptors.filePath(QStringLiteral("2"))),
                 QStringLiteral("/dev/null"));
        // A session of its own with no controlling terminal: no terminal
        // of the client's to type into or signal through.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(evaluator));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        const QByteArray line = stat.readAll();
        // "PID (COMM) STATE PPID PGRP SESSION TTY_NR ...": COMM may hold anything.
        const QList<QByteArray> fields =
            line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
        QVERIFY2(fields.size() > 4, line.constData());
        QCOMPARE(fields.at(3).toLong(), long(evaluator));
        QCOMPARE(fields.at(4).toLong(), 0L);
    }

    // The script's name lookups are asked of the client and answered by its
    // resolver; "my-address" too.
    void questions_answered()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_evaluator(
            folder, QStringLiteral("echo 'resolve proxy.example'; read -r first; "
                                   "echo 'resolve unknown.example'; read -r second; "
                                   "echo my-address; read -r third; "
                                   "echo \"$first|$second|$third\" >'%1'; echo 'ok DIRECT'")
                        .arg(folder.filePath(QStringLiteral("answers"))));
        QStringList asked;
        PacEvaluatorClient client(
            QFile::encodeName(path).toStdString(),
            [&asked](const std::string &host, Clock::time_point) -> std::vector<std::string> {
                asked << QString::fromStdString(host);
                if (host == "proxy.example") {
                    return {"192.0.2.7", "2001:db8::7"};
                }
                return {};
            });
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        QVERIFY2(outcome.pac_result, outcome.failure.c_str());
        QCOMPARE(asked, QStringList({"proxy.example", "unknown.example"}));
        QFile answers(folder.filePath(QStringLiteral("answers")));
        QVERIFY(answers.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = answers.readAll().trimmed().split('|');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QByteArray("addresses 192.0.2.7 2001:db8::7"));
        QCOMPARE(lines.at(1), QByteArray("addresses"));
        QVERIFY(lines.at(2).startsWith("addresses"));
    }

    void fault_data()
    {
        QTest::addColumn<QString>("on_script");
        QTest::addColumn<QString>("on_find");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("evaluator_at_fault"); // stopped, else kept for the next lookup
        const QString fine = QStringLiteral("echo ok");
        QTest::newRow("script refused")
            << "echo 'error SyntaxError:%20unexpected%20end'"
            << "echo 'ok DIRECT'"
            << "Proxy lookup failed: the PAC script can't be used: SyntaxError: unexpected end"
            << true;
        QTest::newRow("script fails")
            << fine << "echo 'error TypeError:%20x'"
            << "Proxy lookup failed: the PAC script failed: TypeError: x" << false;
        QTest::newRow("never returns") << fine << "exec sleep 60"
                                       << "Proxy lookup timed out after " << true;
        QTest::newRow("garbage") << fine << "echo 'all good'; exec sleep 60"
                                 << "gave an answer that can't be read" << true;
        QTest::newRow("unknown question") << fine << "echo 'open /etc/passwd'; exec sleep 60"
                                          << "gave an answer that can't be read" << true;
        QTest::newRow("exits") << fine << "exit 3"
                               << "exited with status 3" << true;
        QTest::newRow("crashes") << fine << "kill -SEGV $$"
                                 << "ended by signal 11" << true;
        QTest::newRow("floods its output") << fine << "exec yes ok"
                                           << "answered more than asked" << true;
    }

    // Each fault fails that lookup only, in one line, within the deadline;
    // the next lookup works.
    void fault()
    {
        QFETCH(QString, on_script);
        QFETCH(QString, on_find);
        QFETCH(QString, description);
        QFETCH(bool, evaluator_at_fault);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString marker = folder.filePath(QStringLiteral("failed-once"));
        // The first evaluator misbehaves; every later one answers.
        const QString path = write_evaluator(
            folder,
            QStringLiteral("if [ -e '%1' ]; then echo 'ok DIRECT'; else : >'%1'; %2; fi")
                .arg(marker, on_find),
            QStringLiteral("if [ -e '%1' ]; then echo ok; else %2; fi").arg(marker, on_script));
        PacEvaluatorClient client(QFile::encodeName(path).toStdString());
        QElapsedTimer clock;
        clock.start();
        const PacEvaluatorClient::Outcome failed =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(1500));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!failed.pac_result);
        QVERIFY2(failed.failure.find(description.toStdString()) != std::string::npos,
                 failed.failure.c_str());
        QVERIFY(failed.failure.find('\n') == std::string::npos);
        QVERIFY2(elapsed < 1500 + 500, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(client.evaluator_pid() == 0, evaluator_at_fault);
        if (on_script != QLatin1String("echo ok")) {
            QVERIFY(QFile(marker).open(QIODevice::WriteOnly)); // the script is taken next time
        }
        const PacEvaluatorClient::Outcome next =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        QVERIFY2(next.pac_result, next.failure.c_str());
    }

    void restarted_when_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("same script, same settings")
            << QString::fromStdString(SCRIPT) << "settings" << false;
        QTest::newRow("script changed")
            << QString::fromStdString(SCRIPT + " ") << "settings" << true;
        QTest::newRow("settings changed") << QString::fromStdString(SCRIPT) << "other" << true;
    }

    // A new script or new settings get a fresh evaluator; the old one is
    // gone.
    void restarted_when()
    {
        QFETCH(QString, script);
        QFETCH(QString, settings);
        QFETCH(bool, restarted);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_evaluator(folder, QStringLiteral("echo 'ok DIRECT'"));
        PacEvaluatorClient client(QFile::encodeName(path).toStdString());
        QVERIFY(
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000)).pac_result);
        const pid_t first = client.evaluator_pid();
        QVERIFY(first > 0);
        QVERIFY(client
                    .find_proxy(script.toStdString(), settings.toStdString(), SERVICE_URL,
                                in_milliseconds(5000))
                    .pac_result);
        QCOMPARE(client.evaluator_pid() != first, restarted);
        if (restarted) {
            QVERIFY(::kill(first, 0) != 0); // killed and reaped
        }
    }

    // A script past 1 MiB is never sent: the evaluator takes at most that.
    void script_size_bound_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("refused");
        QTest::newRow("1 MiB") << 1024 * 1024 << false;
        QTest::newRow("1 MiB + 1 byte") << 1024 * 1024 + 1 << true;
    }

    void script_size_bound()
    {
        QFETCH(int, size);
        QFETCH(bool, refused);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_evaluator(folder, QStringLiteral("echo 'ok DIRECT'"));
        PacEvaluatorClient client(QFile::encodeName(path).toStdString());
        std::string script = SCRIPT;
        script.resize(static_cast<std::size_t>(size), ' ');
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(script, "settings", SERVICE_URL, in_milliseconds(5000));
        QCOMPARE(!outcome.pac_result, refused);
        if (refused) {
            QCOMPARE(QString::fromStdString(outcome.failure),
                     QStringLiteral("Proxy lookup failed: the PAC script is larger than 1 MiB"));
            QCOMPARE(client.evaluator_pid(), 0);
        } else {
            QCOMPARE(QFileInfo(folder.filePath(QStringLiteral("script"))).size(), qint64{size});
        }
    }

    // The evaluator ends with its client object, at once.
    void ends_with_its_client()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path =
            write_evaluator(folder, QStringLiteral("trap '' HUP INT TERM PIPE; echo 'ok DIRECT'"),
                            QStringLiteral("trap '' HUP INT TERM PIPE; echo ok"));
        pid_t evaluator = 0;
        {
            PacEvaluatorClient client(QFile::encodeName(path).toStdString());
            QVERIFY(client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000))
                        .pac_result);
            evaluator = client.evaluator_pid();
        }
        QVERIFY(evaluator > 0);
        QVERIFY(::kill(evaluator, 0) != 0);
    }

    // The resolver gives the addresses of a name it knows.
    void resolves_a_known_name()
    {
        const std::vector<std::string> addresses =
            PacEvaluatorClient::resolve_host("localhost", in_milliseconds(5000));
        QVERIFY(!addresses.empty());
        QVERIFY(std::find(addresses.begin(), addresses.end(), "127.0.0.1") != addresses.end() ||
                std::find(addresses.begin(), addresses.end(), "::1") != addresses.end());
        QVERIFY(PacEvaluatorClient::resolve_host("192.0.2.1", in_milliseconds(5000)) ==
                std::vector<std::string>{"192.0.2.1"});
        QVERIFY(PacEvaluatorClient::resolve_host("bad name", in_milliseconds(5000)).empty());
    }
};

int main(int argc, char *argv[])
{
    return exec_without_desktop<TestPacEvaluatorClient>(argc, argv);
}

#include "test_pac_evaluator_client.moc"
