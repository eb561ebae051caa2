// The proxy lookup helper (the PAC evaluator) as the proxy lookup sees it: a
// process that can fail in every way a process can, each costing one lookup.
// The misbehaving helpers are small sh programs that speak the evaluator's
// protocol, put where the evaluator would be; the well-behaved one is the
// real evaluator. The session's settings name a PAC script (a file that
// answers DIRECT), so that every lookup asks the evaluator.
#include "pac_evaluator_client.h"
#include "pac_evaluator_protocol.h"
#include "proxy_lookup.h"
#include "session_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SERVICE_URL = "https://127.0.0.1:9/api/v1/client/ping";

ProxyLookup::Clock::time_point in_milliseconds(int milliseconds)
{
    return ProxyLookup::Clock::now() + std::chrono::milliseconds(milliseconds);
}

// The start of every sh evaluator here: takes the script and says "ok".
const char *const TAKE_SCRIPT = "read -r word size; head -c \"$size\" >/dev/null; echo ok\n";

// A helper that takes the script, then behaves as `misbehaviour` says the
// first time it runs, and answers DIRECT every time after that.
QString write_helper(const QTemporaryDir &folder, const QString &misbehaviour)
{
    const QString path = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
    const QString marker = folder.filePath(QStringLiteral("started-once"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) {
        return {};
    }
    script.write(QStringLiteral("#!/bin/sh\n"
                                "%4"
                                "if [ -e '%1' ]; then\n"
                                "    while read -r url; do echo 'ok DIRECT'; done\n"
                                "    exit 0\n"
                                "fi\n"
                                ": >'%1'\n"
                                "echo $$ >'%3'\n"
                                "%2\n")
                     .arg(marker, misbehaviour, folder.filePath(QStringLiteral("first.pid")),
                          QString::fromLatin1(TAKE_SCRIPT))
                     .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Whether a process of `group` still runs. Its ended members wait as zombies
// until whoever adopted them reaps them, which a container's first process
// may do only seconds later, or never: they count as gone.
bool group_runs(pid_t group)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool is_pid = false;
        entry.toLong(&is_pid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!is_pid || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(0) != "Z" && fields.at(2).toLong() == group) {
            return true;
        }
    }
    return false;
}

// Whether `pid` names a process at all, a zombie included.
bool exists(long pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Whether `pid` has ended, all its threads too, and waits to be reaped. A
// leader shows as a zombie while its other threads (a library's
// threads) are still ending, with its files still open.
bool has_ended(long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "Z" &&
           QDir(QStringLiteral("/proc/%1/task").arg(pid))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size() == 1;
}

// Whether `pid` is gone: no such process, or one that has ended and waits
// to be reaped by whoever adopted it.
bool is_gone(long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "Z";
}

// The fields of /proc/PID/stat after the command's name, from the state on.
QList<QByteArray> stat_fields(long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

std::set<int> open_descriptors()
{
    std::set<int> descriptors;
    for (const QString &entry :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        descriptors.insert(entry.toInt());
    }
    return descriptors;
}

QString fake_helper()
{
    return QStringLiteral(FAKE_PROXY_HELPER);
}

QString real_helper()
{
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../libexec/veltrane-client/veltrane-pac-evaluator");
}

// What the session's PAC file holds, and what its settings are.
const std::string SCRIPT = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";

} // namespace

class TestProxyHelper : public QObject
{
    Q_OBJECT

private slots:
    void fault_data()
    {
        QTest::addColumn<QString>("misbehaviour"); // sh commands
        QTest::addColumn<QString>("description");  // what the failure says, in part
        QTest::addColumn<QString>("never_shown");
        QTest::addColumn<bool>("helper_at_fault"); // else the answer is refused, not the helper

        QTest::newRow("garbage") << "read -r url; echo 'all good'; exec sleep 60"
                                 << "gave an answer that can't be read" << QString() << true;
        QTest::newRow("garbage holding a password")
            << "read -r url; echo 'ok PROXY%20user:secret@127.0.0.1:3128 %zz'; exec sleep 60"
            << "gave an answer that can't be read"
            << "secret" << true;
        QTest::newRow("over-long line")
            << "read -r url; head -c 70000 /dev/zero | tr '\\000' x; exec sleep 60"
            << "answer is longer than 65536 bytes" << QString() << true;
        QTest::newRow("floods its output") << "exec yes ok"
                                           << "answered more than asked" << QString() << true;
        QTest::newRow("nothing") << "read -r url; exec sleep 60"
                                 << "timed out after" << QString() << true;
        // Killed at the deadline with its whole group, what it started too.
        QTest::newRow("nothing, while its child holds its output")
            << "read -r url; sleep 60 & exec sleep 60"
            << "timed out after" << QString() << true;
        QTest::newRow("exits") << "read -r url; exit 3"
                               << "exited with status 3" << QString() << true;
        QTest::newRow("crashes") << "read -r url; kill -SEGV $$"
                                 << "ended by signal 11" << QString() << true;
        // What it started still holds its output open: its end is seen all the same.
        QTest::newRow("ends, leaving a child behind")
            << "read -r url; sleep 60 & exit 4"
            << "exited with status 4" << QString() << true;
        // A script can't hand the client credentials: such an entry is
        // skipped, and nothing of it is shown.
        QTest::newRow("proxy with a password")
            << "read -r url; echo 'ok PROXY%20user:se/cret@127.0.0.1:3128'\n"
               "while read -r url; do echo 'ok DIRECT'; done"
            << "named no proxy the client can read"
            << "se/cret" << false;
    }

    // Each fault fails that lookup only, saying what happened in one line,
    // leaves no helper behind, and the next lookup starts a fresh helper.
    void fault()
    {
        QFETCH(QString, misbehaviour);
        QFETCH(QString, description);
        QFETCH(QString, never_shown);
        QFETCH(bool, helper_at_fault);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_helper(folder, misbehaviour);
        QVERIFY(!path.isEmpty());

        ProxyLookup lookup(QFile::encodeName(path).toStdString());
        QElapsedTimer clock;
        clock.start();
        const ProxyRoute failed = lookup.route_for(SERVICE_URL, in_milliseconds(1500));
        const qint64 elapsed = clock.elapsed();
        qInfo("%s (%lld ms)", qPrintable(failed.description()), elapsed);
        QVERIFY(failed.has_failed());
        QVERIFY2(failed.description().contains(description), qPrintable(failed.description()));
        QVERIFY(!failed.description().contains(QLatin1Char('\n')));
        if (!never_shown.isEmpty()) {
            QVERIFY(!failed.description().contains(never_shown));
        }
        QVERIFY2(elapsed < 1500 + 500, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        const long helper = lookup.helper_process();
        QCOMPARE(helper == 0, helper_at_fault);
        if (helper_at_fault) {
            // Nothing of its process group is left, what it started included.
            QFile first(folder.filePath(QStringLiteral("first.pid")));
            QVERIFY(first.open(QIODevice::ReadOnly));
            const auto group = static_cast<pid_t>(first.readAll().trimmed().toLong());
            QVERIFY(group > 0);
            QVERIFY(QTest::qWaitFor([group] { return !group_runs(group); }, 2000));
        }

        const ProxyRoute next = lookup.route_for(SERVICE_URL, in_milliseconds(5000));
        QVERIFY2(!next.has_failed(), qPrintable(next.description()));
        QCOMPARE(next.proxy_url(), std::string()); // direct
        QVERIFY(lookup.helper_process() > 0);
        QCOMPARE(lookup.helper_process() == helper, !helper_at_fault);
    }

    void cannot_start_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("description");
        QTest::newRow("missing") << false << "is missing";
        QTest::newRow("not executable") << true << "is not executable";
    }

    // A helper missing from its place, or not executable: a message that
    // names the file, every time, and no crash.
    void cannot_start()
    {
        QFETCH(bool, present);
        QFETCH(QString, description);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
        if (present) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("#!/bin/sh\n") + TAKE_SCRIPT +
                       "while read -r url; do echo 'ok DIRECT'; done\n");
            file.close();
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }
        ProxyLookup lookup(QFile::encodeName(path).toStdString());
        for (int request = 0; request < 2; ++request) {
            const ProxyRoute route = lookup.route_for(SERVICE_URL, in_milliseconds(2000));
            QVERIFY(route.has_failed());
            QCOMPARE(route.description(),
                     QStringLiteral("Proxy lookup failed: the lookup helper %1 %2")
                         .arg(path, description));
            QCOMPARE(lookup.helper_process(), 0L);
        }
    }

    // Killed from outside during a lookup: that lookup fails at once, not
    // at its deadline, and the next one works.
    void killed_during_a_lookup()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_helper(folder, QStringLiteral("read -r url; echo 'ok DIRECT'\n"
                                                                 "read -r url; exec sleep 60"));
        ProxyLookup lookup(QFile::encodeName(path).toStdString());
        QVERIFY(!lookup.route_for(SERVICE_URL, in_milliseconds(2000)).has_failed());
        const long helper = lookup.helper_process();
        QVERIFY(helper > 0);

        std::thread killer([helper] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(static_cast<pid_t>(helper), SIGKILL);
        });
        QElapsedTimer clock;
        clock.start();
        const ProxyRoute failed = lookup.route_for(SERVICE_URL, in_milliseconds(4000));
        const qint64 elapsed = clock.elapsed();
        killer.join();
        QVERIFY(failed.has_failed());
        QCOMPARE(failed.description(), QStringLiteral("Proxy lookup failed: the lookup helper was "
                                                      "ended by signal 9 (SIGKILL)"));
        QVERIFY2(elapsed < 2000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QVERIFY(!exists(helper)); // reaped

        const ProxyRoute next = lookup.route_for(SERVICE_URL, in_milliseconds(4000));
        QVERIFY2(!next.has_failed(), qPrintable(next.description()));
    }

    // Killed between two lookups (the real helper): the next lookup sees the
    // helper gone before asking it, and asks a fresh one.
    void killed_between_lookups()
    {
        ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
        const ProxyRoute first = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
        QVERIFY2(!first.has_failed(), qPrintable(first.description()));
        const long helper = lookup.helper_process();
        QVERIFY(helper > 0);
        QCOMPARE(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
        // qWaitFor, not QTRY_VERIFY_WITH_TIMEOUT: Qt 6.8's macro narrows its own
        // milliseconds to int, which -Werror=conversion refuses.
        QVERIFY(QTest::qWaitFor([helper] { return has_ended(helper); }, 5000));

        const ProxyRoute second = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
        QVERIFY2(!second.has_failed(), qPrintable(second.description()));
        QCOMPARE(second.proxy_url(), std::string());
        QVERIFY(lookup.helper_process() > 0);
        QVERIFY(lookup.helper_process() != helper);
        QVERIFY(!exists(helper)); // reaped
    }

    // A helper that ignores the end of its input and every polite signal
    // still ends with its lookup object, at once.
    void helper_that_hangs_at_exit()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\ntrap '' HUP INT TERM PIPE\n") + TAKE_SCRIPT +
                     "read -r url; echo 'ok DIRECT'\n"
                     "while true; do read -r url || sleep 1; done\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        long helper = 0;
        QElapsedTimer clock;
        {
            ProxyLookup lookup(QFile::encodeName(path).toStdString());
            QVERIFY(!lookup.route_for(SERVICE_URL, in_milliseconds(2000)).has_failed());
            helper = lookup.helper_process();
            clock.start();
        }
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!exists(helper));
    }

    // A helper that closes its output and lives on is stopped at once, not
    // at the request's deadline, and the message says what it did.
    void closes_its_output_and_lives_on()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path =
            write_helper(folder, QStringLiteral("read -r url; exec >&-; exec sleep 60"));
        ProxyLookup lookup(QFile::encodeName(path).toStdString());
        QElapsedTimer clock;
        clock.start();
        const ProxyRoute failed = lookup.route_for(SERVICE_URL, in_milliseconds(5000));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(failed.description(),
                 QStringLiteral("Proxy lookup failed: the lookup helper closed its output"));
        QVERIFY2(elapsed < 1000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    }

    // A helper that stops answering costs its lookup no more than the
    // deadline: the wait never runs a polling interval (100 ms) past it.
    // Timed from a running helper, and the best of three tries, so that a
    // busy machine's late wake-up is not taken for a wait that overran.
    void ends_at_its_deadline()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\n") + TAKE_SCRIPT +
                     "read -r url; echo 'ok DIRECT'; read -r url; exec sleep 60\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const int deadline = 110; // ms: a wait of whole intervals ends 90 ms late
        qint64 least_late = std::numeric_limits<qint64>::max();
        for (int attempt = 0; attempt < 3; ++attempt) {
            ProxyLookup lookup(QFile::encodeName(path).toStdString());
            const ProxyRoute answered = lookup.route_for(SERVICE_URL, in_milliseconds(5000));
            QVERIFY2(!answered.has_failed(), qPrintable(answered.description()));
            QElapsedTimer clock;
            clock.start();
            const ProxyRoute failed = lookup.route_for(SERVICE_URL, in_milliseconds(deadline));
            const qint64 elapsed = clock.elapsed();
            QVERIFY2(failed.description().contains(QLatin1String("timed out after")),
                     qPrintable(failed.description()));
            QVERIFY(elapsed >= deadline);
            least_late = std::min(least_late, elapsed - deadline);
        }
        QVERIFY2(least_late < 45, qPrintable(QStringLiteral("%1 ms late").arg(least_late)));
    }

    // A PAC script that allocates without end: the helper is stopped once it
    // holds more than 256 MiB, long before the deadline.
    void grows_past_its_memory_bound()
    {
        PacEvaluatorClient helper(QFile::encodeName(fake_helper()).toStdString());
        const PacEvaluatorClient::Outcome outcome =
            helper.find_proxy("grow", "settings", SERVICE_URL, in_milliseconds(8000));
        QVERIFY(!outcome.pac_result);
        QVERIFY2(outcome.failure.find("grew past 256 MiB") != std::string::npos,
                 outcome.failure.c_str());
    }

    // What the client hands its helper: the three standard streams, no
    // blocked or ignored signal, and no environment at all, whatever the
    // client itself holds. What it opens for the helper closes on exec.
    void what_the_helper_is_handed()
    {
        const int inherited = ::open("/dev/null", O_RDONLY); // no close-on-exec
        QVERIFY(inherited > STDERR_FILENO);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &usr1, &previous);
        const auto handler = std::signal(SIGUSR2, SIG_IGN);
        const char *const variables[] = {"http_proxy", "HTTPS_PROXY", "All_Proxy", "no_proxy"};
        for (const char *name : variables) {
            qputenv(name, "http://user:s3cret@127.0.0.1:9");
        }
        const std::set<int> before = open_descriptors();
        PacEvaluatorClient helper(QFile::encodeName(fake_helper()).toStdString());
        const PacEvaluatorClient::Outcome outcome =
            helper.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        const std::set<int> after = open_descriptors();
        for (const char *name : variables) {
            qunsetenv(name);
        }
        std::signal(SIGUSR2, handler);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(inherited);

        QVERIFY2(outcome.pac_result, outcome.failure.c_str());
        QStringList descriptors;
        QStringList environment;
        QString blocked;
        QString ignored;
        for (const QString &line :
             QString::fromStdString(*outcome.pac_result).split(QStringLiteral("; "))) {
            if (line.startsWith(QLatin1String("fd "))) {
                descriptors << line.mid(3);
            } else if (line.startsWith(QLatin1String("env "))) {
                environment << line.mid(4);
            } else if (line.startsWith(QLatin1String("SigBlk "))) {
                blocked = line.mid(7);
            } else if (line.startsWith(QLatin1String("SigIgn "))) {
                ignored = line.mid(7);
            }
        }
        descriptors.sort();
        QCOMPARE(descriptors, QStringList({"0", "1", "2"}));
        QCOMPARE(blocked.toULongLong(nullptr, 16), 0ULL);
        // glibc's own signals, between the standard ones and SIGRTMIN, which
        // posix_spawn leaves ignored in the child where the parent handles them.
        quint64 glibcs_own = 0;
        for (int signal = 32; signal < SIGRTMIN; ++signal) {
            glibcs_own |= quint64{1} << (signal - 1);
        }
        QCOMPARE(ignored.toULongLong(nullptr, 16) & ~glibcs_own, 0ULL);
        QCOMPARE(environment, QStringList());
        for (const int descriptor : after) {
            if (before.count(descriptor) == 0) {
                const int flags = fcntl(descriptor, F_GETFD);
                QVERIFY2(flags >= 0 && (flags & FD_CLOEXEC) != 0,
                         qPrintable(QString::number(descriptor)));
            }
        }
    }

    void variables_by_libcurls_rule_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("through"); // the variable the route comes from, "" direct
        QTest::newRow("http_proxy only: direct") << "http_proxy"
                                                 << "";
        QTest::newRow("HTTP_PROXY only: direct") << "HTTP_PROXY"
                                                 << "";
        QTest::newRow("https_proxy") << "https_proxy"
                                     << "https_proxy";
        QTest::newRow("all_proxy") << "all_proxy"
                                   << "all_proxy";
    }

    // An https request goes through the variable libcurl would take for it,
    // or direct: never through http_proxy.
    void variables_by_libcurls_rule()
    {
        QFETCH(QString, variable);
        QFETCH(QString, through);
        const QByteArray name = variable.toLatin1();
        qputenv(name.constData(), "http://user:s3cret@127.0.0.1:9");
        ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
        qunsetenv(name.constData());
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QCOMPARE(QString::fromStdString(route.variable()), through);
        QCOMPARE(route.proxy_url().empty(), through.isEmpty());
    }

    // The real helper after a lookup: confined (no new privileges, a seccomp
    // filter), a process group of its own, and nothing of the client's open.
    void real_helper_after_a_lookup()
    {
        const int inherited = memfd_create("veltrane-client-only", 0); // no close-on-exec
        QVERIFY(inherited > STDERR_FILENO);
        ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
        ::close(inherited);
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        const long helper = lookup.helper_process();
        QVERIFY(helper > 0);

        QFile status(QStringLiteral("/proc/%1/status").arg(helper));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray fields = status.readAll();
        QVERIFY2(fields.contains("\nNoNewPrivs:\t1\n"), fields.constData());
        QVERIFY2(fields.contains("\nSeccomp:\t2\n"), fields.constData());
        const QList<QByteArray> stat = stat_fields(helper);
        QVERIFY(stat.size() > 3);
        QCOMPARE(stat.at(2).toLong(), helper); // its own process group
        QCOMPARE(stat.at(3).toLong(), helper); // and session: no terminal to type into
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(helper));
        for (const QString &entry : descriptors.entryList(QDir::Files | QDir::System)) {
            QVERIFY2(!descriptors.filePath(entry).isEmpty() &&
                         !QFile::symLinkTarget(descriptors.filePath(entry))
                              .contains(QLatin1String("veltrane-client-only")),
                     qPrintable(entry));
        }
    }

    // Started by anyone but its parent's process id, the helper refuses.
    void refuses_another_parent()
    {
        QProcess helper;
        helper.start(real_helper(), {QStringLiteral("1")});
        QVERIFY(helper.waitForFinished(10000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 2);
    }

    // The helper ends with the client that started it, even while something
    // else still holds its input open: within 1 s of a SIGKILL.
    void ends_with_its_client()
    {
        std::array<int, 2> report{};
        QCOMPARE(pipe2(report.data(), O_CLOEXEC), 0);
        const pid_t client = fork();
        if (client == 0) {
            ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
            const bool looked_up =
                !lookup.route_for(SERVICE_URL, in_milliseconds(4500)).has_failed();
            std::array<long, 2> pids{looked_up ? lookup.helper_process() : 0, 0};
            // Holds the helper's pipes past the client's end.
            pids[1] = fork();
            if (pids[1] == 0) {
                pause();
                _exit(0);
            }
            (void)!write(report[1], pids.data(), sizeof pids);
            pause();
            _exit(0);
        }
        QVERIFY(client > 0);
        ::close(report[1]);
        std::array<long, 2> pids{};
        pollfd ready{report[0], POLLIN, 0};
        const bool reported =
            poll(&ready, 1, 10000) == 1 && read(report[0], pids.data(), sizeof pids) == sizeof pids;
        ::close(report[0]);
        ::kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        const bool gone =
            reported && pids[0] > 0 && QTest::qWaitFor([&pids] { return is_gone(pids[0]); }, 1000);
        if (pids[1] > 0) {
            ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
        }
        QVERIFY(reported && pids[0] > 0 && pids[1] > 0);
        QVERIFY2(gone, qPrintable(QString::number(pids[0])));
    }

    // Every byte of an answer crosses the line protocol as it was: "%" and
    // the bytes that would end a field or the line are escaped.
    void every_byte_round_trips()
    {
        std::string every_byte;
        for (int byte = 0; byte < 256; ++byte) {
            every_byte += static_cast<char>(byte);
        }
        const std::vector<std::string> fields{every_byte, "%41", "%", "PROXY a%20b:1"};
        std::string line = pac_evaluator_protocol::line("ok", fields);
        QCOMPARE(line.find('\n'), line.size() - 1);
        line.pop_back();
        const auto parsed = pac_evaluator_protocol::parse_line(line);
        QVERIFY(parsed);
        QCOMPARE(parsed->word, std::string("ok"));
        QVERIFY(parsed->fields == fields);
    }

    void request_length_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("refused");
        QTest::newRow("8192 bytes") << 8192 << false;
        QTest::newRow("8193 bytes") << 8193 << true;
    }

    // A request URL of up to 8 KiB is asked; a longer one is refused
    // before any helper starts.
    void request_length()
    {
        QFETCH(int, length);
        QFETCH(bool, refused);
        std::string url = "https://127.0.0.1:9/";
        url.resize(static_cast<std::size_t>(length), 'a');
        ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
        const ProxyRoute route = lookup.route_for(url, in_milliseconds(4500));
        QCOMPARE(route.has_failed(), refused);
        QCOMPARE(lookup.helper_process() == 0, refused);
    }

    void planted_helper_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason");  // what the message says is wrong, in part
        QTest::addColumn<bool>("needs_root"); // to give a file to another user
        QTest::newRow("helper writable by its group") << "helper 0775"
                                                      << "it is writable by others" << false;
        QTest::newRow("helper writable by all") << "helper 0757"
                                                << "it is writable by others" << false;
        QTest::newRow("helper in a folder writable by all")
            << "folder 0777"
            << "/open is writable by others" << false;
        QTest::newRow("helper owned by another user") << "helper nobody"
                                                      << "it is owned by user 65534" << true;
        QTest::newRow("client copy below a folder writable by all")
            << "copy 0777"
            << "/shared is writable by others" << false;
        QTest::newRow("client copy below a sticky folder, helper planted by another user")
            << "copy 1777"
            << "/shared/libexec is owned by user 65534" << true;
        // The link leads to a program of this user's own: a path with every
        // folder trusted, chosen by another user.
        QTest::newRow("client copy below a sticky folder, link planted by another user")
            << "link 1777"
            << "veltrane-pac-evaluator is owned by user 65534" << true;
    }

    // A helper that someone else could have put there or changed is never
    // run: the lookup fails with one line that names the file and what is
    // wrong with it, and the planted program leaves no mark.
    void planted_helper()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        QFETCH(bool, needs_root);
        if (needs_root && geteuid() != 0) {
            QSKIP("Giving a file to another user takes root");
        }
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString mark = folder.filePath(QStringLiteral("planted-helper-ran"));
        const QString kind = layout.section(' ', 0, 0);
        const QString mode = layout.section(' ', 1, 1);
        QString helper_folder = folder.path();
        if (kind == QLatin1String("folder")) {
            helper_folder = folder.filePath(QStringLiteral("open"));
        } else if (kind == QLatin1String("copy") || kind == QLatin1String("link")) {
            helper_folder = folder.filePath(QStringLiteral("shared/libexec/veltrane-client"));
        }
        QVERIFY(QDir().mkpath(helper_folder));
        const QString helper = helper_folder + QStringLiteral("/veltrane-pac-evaluator");
        QFile script(helper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            QStringLiteral("#!/bin/sh\n: >'%1'\n%2"
                           "while read -r url; do echo 'ok PROXY%20planted.invalid:8080'; done\n")
                .arg(mark, QString::fromLatin1(TAKE_SCRIPT))
                .toUtf8());
        script.close();
        QCOMPARE(::chmod(QFile::encodeName(helper).constData(), 0700), 0);
        const auto set_mode = [](const QString &path, const QString &octal) {
            return ::chmod(QFile::encodeName(path).constData(),
                           static_cast<mode_t>(octal.toUInt(nullptr, 8))) == 0;
        };
        const auto give_away = [](const QString &path) {
            return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
        };

        if (kind == QLatin1String("link")) {
            const QString target = folder.filePath(QStringLiteral("own-program"));
            QVERIFY(QFile::rename(helper, target));
            QVERIFY(QFile::link(target, helper));
            QCOMPARE(::lchown(QFile::encodeName(helper).constData(), 65534, 65534), 0);
        }

        QString description;
        if (kind == QLatin1String("copy") || kind == QLatin1String("link")) {
            // The client's copy in <shared>/bin, beside which it looks for
            // <shared>/libexec/veltrane-client/veltrane-pac-evaluator.
            const QString shared = folder.filePath(QStringLiteral("shared"));
            QVERIFY(QDir().mkpath(shared + QStringLiteral("/bin")));
            const QString client = shared + QStringLiteral("/bin/proxy_probe");
            QVERIFY(QFile::copy(QStringLiteral(PROXY_PROBE), client));
            QVERIFY(set_mode(shared, mode));
            if (needs_root) {
                QVERIFY(give_away(shared + QStringLiteral("/libexec")));
            }
            QProcess probe;
            probe.start(client, {QStringLiteral("route"), QString::fromStdString(SERVICE_URL)});
            QVERIFY(probe.waitForFinished(20000));
            description = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
            QVERIFY2(description.startsWith(QLatin1String("route failed ")),
                     qPrintable(description));
            QVERIFY(set_mode(shared, QStringLiteral("0700"))); // for the clean-up
        } else {
            if (kind == QLatin1String("folder")) {
                QVERIFY(set_mode(helper_folder, mode));
            } else if (mode == QLatin1String("nobody")) {
                QVERIFY(give_away(helper));
            } else {
                QVERIFY(set_mode(helper, mode));
            }
            ProxyLookup lookup(QFile::encodeName(helper).toStdString());
            const ProxyRoute route = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
            QVERIFY(route.has_failed());
            QCOMPARE(lookup.helper_process(), 0L);
            description = route.description();
        }
        QVERIFY2(
            description.contains(QStringLiteral("the lookup helper %1 is refused: ").arg(helper)),
            qPrintable(description));
        QVERIFY2(description.contains(reason), qPrintable(description));
        QVERIFY(!description.contains(QLatin1Char('\n')));
        QVERIFY(!QFile::exists(mark));
    }

    void client_in_a_user_namespace_data()
    {
        QTest::addColumn<bool>("planted"); // libexec given to another user
        QTest::addColumn<QString>("expected");
        QTest::newRow("its own helper") << false << "route proxy http://helper.invalid:8080";
        QTest::newRow("helper planted below a sticky folder")
            << true << "/shared/libexec is owned by user 65534";
    }

    // In a user namespace (a container, a sandbox) root's folders show as
    // owned by 65534, the id for an owner the namespace can't name. Above
    // the client's own folder that is no reason to refuse: whoever owns those
    // has the client already. A folder only on the helper's side still is.
    void client_in_a_user_namespace()
    {
        QFETCH(bool, planted);
        QFETCH(QString, expected);
        if (planted && geteuid() != 0) {
            QSKIP("Giving a folder to another user takes root");
        }
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        QProcess check;
        check.start(unshare, {QStringLiteral("--user"), QStringLiteral("--map-current-user"),
                              QStringLiteral("true")});
        if (unshare.isEmpty() || !check.waitForFinished(10000) || check.exitCode() != 0) {
            QSKIP("No user namespace here");
        }
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString shared = folder.filePath(QStringLiteral("shared"));
        const QString helper_folder = shared + QStringLiteral("/libexec/veltrane-client");
        QVERIFY(QDir().mkpath(helper_folder));
        QVERIFY(QDir().mkpath(shared + QStringLiteral("/bin")));
        QFile script(helper_folder + QStringLiteral("/veltrane-pac-evaluator"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\n") + TAKE_SCRIPT +
                     "while read -r url; do echo 'ok PROXY%20helper.invalid:8080'; done\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString client = shared + QStringLiteral("/bin/proxy_probe");
        QVERIFY(QFile::copy(QStringLiteral(PROXY_PROBE), client));
        const QByteArray shared_path = QFile::encodeName(shared);
        QCOMPARE(::chmod(shared_path.constData(), 01777), 0);
        if (planted) {
            const QByteArray libexec = QFile::encodeName(shared + QStringLiteral("/libexec"));
            QCOMPARE(::chown(libexec.constData(), 65534, 65534), 0);
        }
        QProcess probe;
        probe.start(unshare,
                    {QStringLiteral("--user"), QStringLiteral("--map-current-user"), client,
                     QStringLiteral("route"), QString::fromStdString(SERVICE_URL)});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(::chmod(shared_path.constData(), 0700), 0); // for the clean-up
        const QString description = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
        QVERIFY2(description.contains(expected), qPrintable(description));
    }

    // A helper reached through a link is started by the path it was checked
    // by, every link resolved: a link could lead elsewhere in between.
    void started_by_its_resolved_path()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString real_folder = folder.filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkpath(real_folder));
        const QString helper = real_folder + QStringLiteral("/veltrane-pac-evaluator");
        QFile script(helper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // A script's $0 is the path it was started by.
        script.write(QByteArray("#!/bin/sh\n") + TAKE_SCRIPT +
                     "while read -r url; do echo \"ok $0\"; done\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString link = folder.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(real_folder, link));
        PacEvaluatorClient client(
            QFile::encodeName(link + QStringLiteral("/veltrane-pac-evaluator")).toStdString());
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        QVERIFY2(outcome.pac_result, outcome.failure.c_str());
        QCOMPARE(QString::fromStdString(*outcome.pac_result),
                 QFileInfo(helper).canonicalFilePath());
    }

    // A link to a helper in someone else's folder: the folder it really
    // lies in is checked, and the helper never runs.
    void link_to_a_helper_in_another_users_folder()
    {
        if (geteuid() != 0) {
            QSKIP("Giving a folder to another user takes root");
        }
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString other = folder.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        const QString mark = folder.filePath(QStringLiteral("planted-helper-ran"));
        QFile script(other + QStringLiteral("/veltrane-pac-evaluator"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            QStringLiteral("#!/bin/sh\n: >'%1'\n%2"
                           "while read -r url; do echo 'ok PROXY%20planted.invalid:8080'; done\n")
                .arg(mark, QString::fromLatin1(TAKE_SCRIPT))
                .toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
        const QString link = folder.filePath(QStringLiteral("veltrane-pac-evaluator"));
        QVERIFY(QFile::link(script.fileName(), link));
        PacEvaluatorClient client(QFile::encodeName(link).toStdString());
        const PacEvaluatorClient::Outcome outcome =
            client.find_proxy(SCRIPT, "settings", SERVICE_URL, in_milliseconds(5000));
        QVERIFY(!outcome.pac_result);
        QVERIFY2(QString::fromStdString(outcome.failure)
                     .contains(QStringLiteral("is owned by user 65534")),
                 outcome.failure.c_str());
        QVERIFY(!QFile::exists(mark));
    }

    // The same helper, owned by this user and writable by no one else, runs.
    void trusted_helper_runs()
    {
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = write_helper(folder, QStringLiteral("read -r url; echo 'ok DIRECT'"));
        ProxyLookup lookup(QFile::encodeName(path).toStdString());
        const ProxyRoute route = lookup.route_for(SERVICE_URL, in_milliseconds(4500));
        QVERIFY2(!route.has_failed(), qPrintable(route.description()));
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral("started-once"))));
    }

    // Lookups whose URL can't be one line fail before any helper is asked.
    void request_url_that_is_not_one_line()
    {
        ProxyLookup lookup(QFile::encodeName(real_helper()).toStdString());
        const ProxyRoute route =
            lookup.route_for("https://127.0.0.1:9/\nhttps://other.test/", in_milliseconds(2000));
        QVERIFY(route.has_failed());
        QVERIFY(!route.description().contains(QLatin1Char('\n')));
        QCOMPARE(lookup.helper_process(), 0L);
    }
};

// A KDE session whose settings name a PAC file that answers DIRECT: every
// lookup asks the evaluator.
int main(int argc, char *argv[])
{
    clear_proxy_environment();
    const QTemporaryDir home;
    if (!use_fresh_home(home) || !QDir().mkpath(home.filePath(QStringLiteral("config")))) {
        return 1;
    }
    QFile pac(home.filePath(QStringLiteral("proxy.pac")));
    QFile kioslaverc(home.filePath(QStringLiteral("config/kioslaverc")));
    if (!pac.open(QIODevice::WriteOnly) || !kioslaverc.open(QIODevice::WriteOnly)) {
        return 1;
    }
    pac.write(SCRIPT.c_str());
    pac.close();
    kioslaverc.write(
        QStringLiteral("[Proxy Settings]\nProxyType=2\nProxy Config Script=file://%1\n")
            .arg(pac.fileName())
            .toUtf8());
    kioslaverc.close();
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("KDE_FULL_SESSION", "true");
    QCoreApplication app(argc, argv);
    TestProxyHelper test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_proxy_helper.moc"
