// The proxy lookup helper as the client sees it: a process that can fail in
// every way a process can, each costing one lookup. The misbehaving helpers
// are small sh programs put where the helper would be; the well-behaved one
// is the real helper, with no desktop and no proxy settings (direct://).
#include "proxy_lookup.h"
#include "session_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <thread>

namespace {

const std::string SERVICE_URL = "https://127.0.0.1:9/api/v1/client/ping";

ProxyLookup::Clock::time_point in_milliseconds(int milliseconds)
{
    return ProxyLookup::Clock::now() + std::chrono::milliseconds(milliseconds);
}

// A helper that behaves as `misbehaviour` says the first time it runs, and
// answers direct:// every time after that.
QString write_helper(const QTemporaryDir &folder, const QString &misbehaviour)
{
    const QString path = folder.filePath(QStringLiteral("veltrane-proxy-helper"));
    const QString marker = folder.filePath(QStringLiteral("started-once"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) {
        return {};
    }
    script.write(QStringLiteral("#!/bin/sh\n"
                                "if [ -e '%1' ]; then\n"
                                "    while read -r url; do echo 'ok direct://'; done\n"
                                "    exit 0\n"
                                "fi\n"
                                ": >'%1'\n"
                                "echo $$ >'%3'\n"
                                "%2\n")
                     .arg(marker, misbehaviour, folder.filePath(QStringLiteral("first.pid")))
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
// leader shows as a zombie while its other threads (libproxy 0.5's GLib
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

QString real_helper()
{
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../libexec/veltrane-client/veltrane-proxy-helper");
}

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
            << "read -r url; echo 'ok http://user:secret@127.0.0.1:3128 %zz'; exec sleep 60"
            << "gave an answer that can't be read"
            << "secret" << true;
        QTest::newRow("over-long line")
            << "read -r url; head -c 70000 /dev/zero | tr '\\000' x; exec sleep 60"
            << "answer is longer than 65536 bytes" << QString() << true;
        QTest::newRow("floods its output") << "exec yes ok"
                                           << "answered more than asked" << QString() << true;
        QTest::newRow("nothing") << "read -r url; exec sleep 60"
                                 << "timed out after" << QString() << true;
        QTest::newRow("exits") << "read -r url; exit 3"
                               << "exited with status 3" << QString() << true;
        QTest::newRow("crashes") << "read -r url; kill -SEGV $$"
                                 << "ended by signal 11" << QString() << true;
        // What it started still holds its output open: its end is seen all the same.
        QTest::newRow("ends, leaving a child behind")
            << "read -r url; sleep 60 & exit 4"
            << "exited with status 4" << QString() << true;
        // libcurl would read the password's "/" as the end of the host.
        QTest::newRow("proxy not read as written")
            << "read -r url; echo 'ok http://user:se/cret@127.0.0.1:3128'\n"
               "while read -r url; do echo 'ok direct://'; done"
            << "is not read as written"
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
        const QString path = folder.filePath(QStringLiteral("veltrane-proxy-helper"));
        if (present) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nwhile read -r url; do echo 'ok direct://'; done\n");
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
        const QString path =
            write_helper(folder, QStringLiteral("read -r url; echo 'ok direct://'\n"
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
        const QString path = folder.filePath(QStringLiteral("veltrane-proxy-helper"));
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ntrap '' HUP INT TERM PIPE\n"
                     "read -r url; echo 'ok direct://'\n"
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

// No desktop and no proxy settings: libproxy answers direct://.
int main(int argc, char *argv[])
{
    return exec_without_desktop<TestProxyHelper>(argc, argv);
}

#include "test_proxy_helper.moc"
