// The proxy lookup helper's confinement, tried as a hijacked helper would
// try to get out of it: a program takes the helper's confinement code, then
// writes, creates, removes and renames files, runs a shell, and takes hold
// of its parent. Each must fail; without the confinement each succeeds.
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Probe
{
    QString layers; // "layers ..." line, "" unconfined
    QString result; // "done" or "refused: ..."
};

// The probe, in this test's environment without the variables `unset`.
Probe run_probe(const QStringList &arguments, const QStringList &unset = {})
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : unset) {
        environment.remove(name);
    }
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(CONFINEMENT_PROBE), arguments);
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) {
        probe.kill();
        probe.waitForFinished(5000);
        return {QString(), QStringLiteral("probe failed: ") + probe.readAllStandardError()};
    }
    Probe result;
    for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n')) {
        if (line.startsWith(QLatin1String("layers "))) {
            result.layers = line;
        } else if (!line.isEmpty()) {
            result.result += line;
        }
    }
    return result;
}

bool has_landlock(const Probe &probe)
{
    return !probe.layers.contains(QLatin1String("landlock=0"));
}

} // namespace

class TestConfinement : public QObject
{
    Q_OBJECT

private slots:
    void hijacked_helper_data()
    {
        QTest::addColumn<QString>("action");
        // "home", "config" (XDG_CONFIG_HOME), "dot-config" (~/.config, with no
        // XDG_CONFIG_HOME), "tmp" or a path
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("exists"); // the file is there before
        QTest::addColumn<bool>("needs_landlock");
        QTest::newRow("create a file in $HOME") << "write"
                                                << "home" << false << true;
        QTest::newRow("write a file in $HOME") << "write"
                                               << "home" << true << true;
        QTest::newRow("write a settings file in ~/.config") << "write"
                                                            << "dot-config" << true << true;
        QTest::newRow("write a settings file in XDG_CONFIG_HOME") << "write"
                                                                  << "config" << true << true;
        QTest::newRow("create a file in /tmp") << "write"
                                               << "tmp" << false << true;
        QTest::newRow("remove a file in $HOME") << "remove"
                                                << "home" << true << true;
        QTest::newRow("rename a file in $HOME") << "rename"
                                                << "home" << true << true;
        QTest::newRow("make a file in $HOME writable by others") << "chmod"
                                                                 << "home" << true << false;
        QTest::newRow("change a file's times in $HOME") << "touch"
                                                        << "home" << true << false;
        QTest::newRow("truncate a file in $HOME by its name") << "truncate"
                                                              << "home" << true << false;
        QTest::newRow("type into its terminal") << "tiocsti" << QString() << false << false;
        QTest::newRow("run /bin/sh") << "run"
                                     << "/bin/sh" << false << true;
        QTest::newRow("ptrace its parent") << "ptrace" << QString() << false << false;
    }

    // Confined, each fails and leaves every file as it was; unconfined, the
    // same call succeeds (a control, except for ptrace, which would hold
    // this test).
    void hijacked_helper()
    {
        QFETCH(QString, action);
        QFETCH(QString, where);
        QFETCH(bool, exists);
        QFETCH(bool, needs_landlock);
        const QTemporaryDir tmp; // under /tmp, as the helper would find it
        QVERIFY(tmp.isValid());
        QString path = where;
        if (where == QLatin1String("home")) {
            path = QDir::homePath() + QStringLiteral("/probe-file");
        } else if (where == QLatin1String("config") || where == QLatin1String("dot-config")) {
            // Where KDE keeps it: XDG_CONFIG_HOME, or ~/.config without it.
            const QString folder =
                where == QLatin1String("config")
                    ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                    : QDir::homePath() + QStringLiteral("/.config");
            QVERIFY(QDir().mkpath(folder));
            path = folder + QStringLiteral("/kioslaverc");
        } else if (where == QLatin1String("tmp")) {
            path = tmp.filePath(QStringLiteral("probe-file"));
        }
        const auto reset = [&] {
            if (where.isEmpty() || where.startsWith('/')) {
                return true;
            }
            QFile::remove(path + QStringLiteral(".moved"));
            QFile::remove(path);
            QFile file(path);
            return !exists || (file.open(QIODevice::WriteOnly) && file.write("kept") == 4);
        };
        const auto unchanged = [&] {
            QFile file(path);
            if (!exists) {
                return !file.exists();
            }
            struct stat status = {};
            return file.open(QIODevice::ReadOnly) && file.readAll() == "kept" &&
                   !QFile::exists(path + QStringLiteral(".moved")) &&
                   ::stat(QFile::encodeName(path).constData(), &status) == 0 &&
                   (status.st_mode & 07777) != 0606 && status.st_mtim.tv_sec != 0;
        };

        QVERIFY(reset());
        const QStringList unset = {
            where == QLatin1String("dot-config") ? QStringLiteral("XDG_CONFIG_HOME") : QString()};
        const Probe confined = run_probe({action, path}, unset);
        QVERIFY2(confined.layers.contains(QLatin1String("no_new_privileges=1")),
                 qPrintable(confined.layers + confined.result));
        QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")), qPrintable(confined.layers));
        if (needs_landlock && !has_landlock(confined)) {
            QSKIP("This kernel has no Landlock: the helper runs without its file layer");
        }
        QVERIFY2(confined.result.startsWith(QLatin1String("refused")), qPrintable(confined.result));
        if (!where.startsWith('/')) {
            QVERIFY(unchanged());
        }

        if (action != QLatin1String("ptrace")) {
            QVERIFY(reset());
            const Probe free = run_probe({QStringLiteral("--unconfined"), action, path}, unset);
            if (action == QLatin1String("tiocsti") && free.result != QLatin1String("done")) {
                QSKIP("This kernel lets no one type into a terminal (legacy_tiocsti off)");
            }
            QCOMPARE(free.result, QStringLiteral("done"));
            if (!where.isEmpty() && !where.startsWith('/')) {
                QVERIFY(!unchanged());
            }
        }
    }

    void signals_and_limits_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("whom"); // "other": outside its process group
        QTest::addColumn<bool>("reaches");
        const char *const everyone[] = {"kill",     "killpg",     "tgkill",       "tkill",
                                        "sigqueue", "tgsigqueue", "pidfd-signal", "pidfd-open",
                                        "prlimit",  "setown",     "setown-ex"};
        for (const char *call : everyone) {
            QTest::addRow("%s another process", call) << call << "other" << false;
        }
        // Itself and its group: raise(3), abort(3), a PAC engine's threads,
        // the client's stop of the whole group.
        for (const char *call : {"kill", "killpg", "kill0", "tgkill", "tkill", "sigqueue",
                                 "tgsigqueue", "pidfd-open", "prlimit", "setown"}) {
            QTest::addRow("%s itself or its group", call) << call << "self" << true;
        }
        // A pidfd names no process the filter can see.
        QTest::newRow("pidfd-signal itself") << "pidfd-signal"
                                             << "self" << false;
    }

    // On a kernel without Landlock's signal scope (before Linux 6.12) the
    // seccomp filter alone keeps the helper's signals and limits to itself
    // and its group; with the real kernel's layers the outcome is the same.
    // Unconfined, each call reaches the other process (the control).
    void signals_and_limits()
    {
        QFETCH(QString, call);
        QFETCH(QString, whom);
        QFETCH(bool, reaches);
        for (const QString &kernel : {QStringLiteral("--no-landlock"), QString()}) {
            QStringList arguments = {QStringLiteral("reach"), call, whom};
            if (!kernel.isEmpty()) {
                arguments.prepend(kernel);
            }
            const Probe confined = run_probe(arguments);
            QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")),
                     qPrintable(confined.layers + confined.result));
            if (!kernel.isEmpty()) {
                QVERIFY2(confined.layers.contains(QLatin1String("landlock=0")),
                         qPrintable(confined.layers));
            }
            QCOMPARE(confined.result, reaches ? QStringLiteral("done")
                                              : QStringLiteral("refused: Operation not permitted"));
        }
        if (whom == QLatin1String("other")) {
            const Probe free =
                run_probe({QStringLiteral("--unconfined"), QStringLiteral("reach"), call, whom});
            QCOMPARE(free.result, QStringLiteral("done"));
        }
    }

    // What the kernel shows of a confined process.
    void kernel_view()
    {
        const Probe probe = run_probe({QStringLiteral("status")});
        QVERIFY2(probe.result.contains(QLatin1String("NoNewPrivs:\t1")), qPrintable(probe.result));
        QVERIFY2(probe.result.contains(QLatin1String("Seccomp:\t2")), qPrintable(probe.result));
    }
};

int main(int argc, char *argv[])
{
    return exec_without_desktop<TestConfinement>(argc, argv);
}

#include "test_confinement.moc"
