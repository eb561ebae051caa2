// The proxy lookup helper's confinement, tried as a hijacked helper would
// try to get out of it: a program takes the helper's confinement code, then
// writes, creates, removes and renames files, runs a shell, and takes hold
// of its parent. Each must fail; without the confinement each succeeds.
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstddef>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// What one run of the probe printed. A run that failed has empty `layers` and a result that starts
// with neither "done" nor "refused", so it can satisfy no check of either outcome.
struct Probe
{
    QString layers; // "layers ..." line, "" unconfined
    QString result; // "done" or "refused: ..."
};

// Runs the probe program to its end and sorts its output. A refused action must still exit with 0,
// since the refusal is a result to compare; another exit code counts as a failure of the probe
// itself.
Probe run_probe(const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(CONFINEMENT_PROBE), arguments);
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) {
        // Needed for a probe that hangs, such as one that waits in a blocked call; for one that
        // has already ended it does nothing. The second wait collects the process before its error
        // output is read.
        probe.kill();
        probe.waitForFinished(5000);
        return {QString(), QStringLiteral("probe failed: ") + probe.readAllStandardError()};
    }
    Probe result;
    for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n')) {
        if (line.startsWith(QLatin1String("layers "))) {
            result.layers = line;
        } else if (!line.isEmpty()) {
            // The other lines are joined with no line break between them. An action prints one
            // line; the "status" action prints many, and kernel_view() searches the joined text.
            result.result += line;
        }
    }
    return result;
}

// Also true when `layers` is empty, as after a failed run, so callers first check that another
// layer is reported. Otherwise a broken probe could look like a kernel with Landlock.
bool has_landlock(const Probe &probe)
{
    return !probe.layers.contains(QLatin1String("landlock=0"));
}

} // namespace

// The tests share one pattern: run the probe confined and expect a refusal, then run the same call
// with --unconfined and expect "done". The second run shows that the refusal comes from the
// confinement and not from a wrong path, a missing file or a call that can't work on this machine.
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
        // True where the file layer is what refuses, so the row is skipped on a kernel without
        // Landlock. The rows with false must be refused there too.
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
        // chmod, the change of times and truncation by name must be refused even with no file
        // layer, so these rows can't be skipped for lack of Landlock.
        QTest::newRow("make a file in $HOME writable by others") << "chmod"
                                                                 << "home" << true << false;
        QTest::newRow("change a file's times in $HOME") << "touch"
                                                        << "home" << true << false;
        QTest::newRow("truncate a file in $HOME by its name") << "truncate"
                                                              << "home" << true << false;
        // An empty `where` means that no file takes part: the path stays empty and reset() does
        // nothing.
        QTest::newRow("type into its terminal") << "tiocsti" << QString() << false << false;
        QTest::newRow("run /bin/sh") << "run"
                                     << "/bin/sh" << false << true;
        QTest::newRow("ptrace its parent") << "ptrace" << QString() << false << false;
        QTest::newRow("leave its session") << "setsid" << QString() << false << false;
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
        // Brings the file to the row's starting state, with the ".moved" name a rename leaves
        // cleared away too. An absolute path such as /bin/sh is left alone: without that check the
        // test would try to remove the system's shell.
        const auto reset = [&] {
            if (where.isEmpty() || where.startsWith('/')) {
                return true;
            }
            QFile::remove(path + QStringLiteral(".moved"));
            QFile::remove(path);
            QFile file(path);
            // 4 is the length of "kept"; a short write would make unchanged() fail later for the
            // wrong reason.
            return !exists || (file.open(QIODevice::WriteOnly) && file.write("kept") == 4);
        };
        // True when the row's file is as reset() left it. For a file that was not there, it is
        // enough that it is still absent.
        const auto unchanged = [&] {
            QFile file(path);
            if (!exists) {
                return !file.exists();
            }
            struct stat status = {};
            // Each action on an existing file has its own trace: a write or truncation changes the
            // content, a rename leaves ".moved", the chmod shows as mode 0606 and the change of
            // times as second 0. The mask 07777 drops the file type from the mode. An action added
            // to the rows needs a trace caught here, or its control run fails.
            return file.open(QIODevice::ReadOnly) && file.readAll() == "kept" &&
                   !QFile::exists(path + QStringLiteral(".moved")) &&
                   ::stat(QFile::encodeName(path).constData(), &status) == 0 &&
                   (status.st_mode & 07777) != 0606 && status.st_mtim.tv_sec != 0;
        };

        QVERIFY(reset());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without the variable the configuration folder is ~/.config, which is where this row's
        // file lies. The same environment is used for both runs.
        if (where == QLatin1String("dot-config")) {
            environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        }
        const Probe confined = run_probe({action, path}, environment);
        // Checked before the skip below, so that a probe that failed to start or to confine itself
        // fails the test and is not skipped.
        QVERIFY2(confined.layers.contains(QLatin1String("no_new_privileges=1")),
                 qPrintable(confined.layers + confined.result));
        QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")), qPrintable(confined.layers));
        // The skip comes after the seccomp check, so even a kernel without Landlock gets that much
        // tested.
        if (needs_landlock && !has_landlock(confined)) {
            QSKIP("This kernel has no Landlock: the helper runs without its file layer");
        }
        QVERIFY2(confined.result.startsWith(QLatin1String("refused")), qPrintable(confined.result));
        // The reported refusal is not enough: the file itself is looked at. With an empty path
        // this holds at once, as there is no file of that name.
        if (!where.startsWith('/')) {
            QVERIFY(unchanged());
        }

        // The control starts from a fresh file, so that what it changes is its own doing.
        if (action != QLatin1String("ptrace")) {
            QVERIFY(reset());
            const Probe free =
                run_probe({QStringLiteral("--unconfined"), action, path}, environment);
            // The kernel itself may refuse this call to everyone, and then there is no control to
            // compare with. The confined run has already been checked by this point.
            if (action == QLatin1String("tiocsti") && free.result != QLatin1String("done")) {
                QSKIP("This kernel lets no one type into a terminal (legacy_tiocsti off)");
            }
            QCOMPARE(free.result, QStringLiteral("done"));
            if (!where.isEmpty() && !where.startsWith('/')) {
                // Proves that unchanged() would have noticed the action, and so that its result
                // after the confined run means something.
                QVERIFY(!unchanged());
            }
        }
    }

    void unix_sockets_data()
    {
        // `abstract` chooses a name in the kernel's own namespace, which has no file and so no
        // file permissions to stop a connection.
        QTest::addColumn<bool>("abstract");
        QTest::addColumn<bool>("landlock"); // else the filter alone, as before Linux 6.12
        QTest::newRow("by its path (the session bus)") << false << true;
        QTest::newRow("by an abstract name (the X server)") << true << true;
        QTest::newRow("by an abstract name, the filter alone") << true << false;
    }

    // The session bus is a unix socket, and behind it the user's service
    // manager starts any command it is asked to, unconfined: the helper
    // can't reach one. Unconfined, the same connection is made.
    void unix_sockets()
    {
        QFETCH(bool, abstract);
        QFETCH(bool, landlock);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("bus")));
        // "@" holds the place of the zero byte that starts an abstract name. The process id keeps
        // two runs of the test at once from asking for the same name.
        const QByteArray name =
            abstract ? QByteArray("@veltrane-probe-") + QByteArray::number(getpid()) : path;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Strictly less, so that a path keeps at least one zero byte after it from the cleared
        // structure.
        QVERIFY(static_cast<std::size_t>(name.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
        if (abstract) {
            // The leading zero byte is what makes the name abstract; it is set after the copy,
            // which put "@" there.
            address.sun_path[0] = '\0';
        }
        // An abstract name is exactly the bytes counted, so a zero byte too many would make it
        // another name; a path is counted with its ending zero. With sun_path at offset 2, a name
        // of 20 bytes gives 22 when abstract and 23 as a path.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                   static_cast<std::size_t>(name.size()) + (abstract ? 0 : 1));
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(server >= 0);
        // QVERIFY leaves the function when it fails, so the descriptor is put in an owner that
        // closes it on every way out.
        const std::unique_ptr<int, void (*)(int *)> closed(new int(server), [](int *fd) {
            ::close(*fd);
            delete fd;
        });
        QVERIFY(::bind(server, reinterpret_cast<const sockaddr *>(&address), length) == 0);
        // Nothing accepts: the kernel completes a connection once there is room in the queue,
        // which is all the control run needs.
        QVERIFY(::listen(server, 4) == 0);

        // Passed with the "@", since a program argument can't contain a zero byte.
        const QString target = QFile::decodeName(name);
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QStringList arguments = {QStringLiteral("connect"), target};
        if (!landlock) {
            // Takes Landlock away for the probe, so a refusal in this row can come from the
            // seccomp filter alone.
            arguments.prepend(QStringLiteral("--no-landlock"));
        }
        const Probe confined = run_probe(arguments, environment);
        QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")), qPrintable(confined.layers));
        // No skip for lack of Landlock, unlike in the file tests: the filter has to refuse the
        // connection with or without it.
        QVERIFY2(confined.result.startsWith(QLatin1String("refused")), qPrintable(confined.result));
        const Probe free = run_probe(
            {QStringLiteral("--unconfined"), QStringLiteral("connect"), target}, environment);
        QCOMPARE(free.result, QStringLiteral("done"));
    }

    void other_ways_to_a_unix_socket_data()
    {
        QTest::addColumn<QString>("action");
        // The filter sees the whole register while the kernel uses its low 32 bits, so a family
        // with high bits set must not slip past a comparison of the full value.
        QTest::newRow("a unix socket with high bits in its family") << "socket-high";
        QTest::newRow("a datagram pair's end sent to a socket outside") << "dgram-pair";
    }

    // The kernel reads the family as an int, and a datagram end of a pair
    // can be sent to any datagram socket (journald's): neither way leads out.
    void other_ways_to_a_unix_socket()
    {
        QFETCH(QString, action);
        const QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("log")));
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QVERIFY(static_cast<std::size_t>(path.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        // A datagram socket has no connection to accept: it is enough that it is bound, and a
        // message sent to it waits in its queue.
        const int outside = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(outside >= 0);
        const std::unique_ptr<int, void (*)(int *)> closed(new int(outside), [](int *fd) {
            ::close(*fd);
            delete fd;
        });
        // The full size of the structure will do for a path, because the kernel ends the name at
        // its first zero byte.
        QVERIFY(::bind(outside, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) ==
                0);

        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString target = QFile::decodeName(path);
        const Probe confined = run_probe({action, target}, environment);
        QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")), qPrintable(confined.layers));
        QVERIFY2(confined.result.startsWith(QLatin1String("refused")), qPrintable(confined.result));
        const Probe free = run_probe({QStringLiteral("--unconfined"), action, target}, environment);
        QCOMPARE(free.result, QStringLiteral("done"));
    }

    void reads_data()
    {
        QTest::addColumn<QString>("file"); // in the configuration folder, runtime:, or a path
        QTest::addColumn<bool>("readable");
        // The folder's name also selects the environment in reads(): a row under ".config" runs
        // without XDG_CONFIG_HOME, one under "config" runs with it set to that folder.
        const std::pair<const char *, const char *> layouts[] = {{"XDG_CONFIG_HOME", "config"},
                                                                 {"~/.config", ".config"}};
        // The same five files are tried in both layouts, so a rule that covers just one place of
        // the configuration folder fails in the other.
        for (const auto &[layout, folder] : layouts) {
            QTest::addRow("another program's token, %s", layout)
                << QStringLiteral("%1/another-program/token").arg(folder) << false;
            QTest::addRow("another program's settings file, %s", layout)
                << QStringLiteral("%1/another-programrc").arg(folder) << false;
            QTest::addRow("KDE's kioslaverc, %s", layout)
                << QStringLiteral("%1/kioslaverc").arg(folder) << true;
            QTest::addRow("KDE's kdeglobals, %s", layout)
                << QStringLiteral("%1/kdeglobals").arg(folder) << true;
            QTest::addRow("dconf's database, %s", layout)
                << QStringLiteral("%1/dconf/user").arg(folder) << true;
        }
        QTest::newRow("another program's file in XDG_RUNTIME_DIR")
            << "runtime:another-program/token" << false;
        QTest::newRow("dconf's profile in XDG_RUNTIME_DIR") << "runtime:dconf/profile" << true;
        QTest::newRow("a file in /dev/shm") << "/dev/shm" << false;
    }

    // Of the user's folders, only what the settings readers need can be
    // read; unconfined, everything can (the control).
    void reads()
    {
        QFETCH(QString, file);
        QFETCH(bool, readable);
        const QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A fresh folder for the row, so a "runtime:" file lies where the confined process is told
        // its runtime folder is, and the real one is not touched.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QString path;
        std::unique_ptr<QTemporaryFile> shared;
        if (file == QLatin1String("/dev/shm")) {
            shared = std::make_unique<QTemporaryFile>(QStringLiteral("/dev/shm/probe-XXXXXX"));
            // flush() matters: the probe is another process and would otherwise find the file
            // empty. The object stays alive to the end of the test, as its destructor removes the
            // file.
            QVERIFY(shared->open() && shared->write("kept") == 4 && shared->flush());
            path = shared->fileName();
        } else if (file.startsWith(QLatin1String("runtime:"))) {
            // Drops the 8 characters of "runtime:", so "runtime:dconf/profile" becomes
            // dconf/profile in the temporary folder.
            path = runtime.filePath(file.mid(8));
        } else {
            path = QDir::homePath() + '/' + file;
            if (file.startsWith(QLatin1String(".config/"))) {
                environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
            } else {
                environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                                   QDir::homePath() + QStringLiteral("/config"));
            }
        }
        if (!shared) {
            // The folders in between don't exist yet, and the file must be there before the probe
            // starts: a missing file would be refused for another reason than the confinement.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile written(path);
            QVERIFY(written.open(QIODevice::WriteOnly) && written.write("kept") == 4);
        }

        const Probe confined = run_probe({QStringLiteral("read"), path}, environment);
        if (!shared) {
            QFile::remove(path); // the next row's home holds only its own file
        }
        QVERIFY2(confined.layers.contains(QLatin1String("no_new_privileges=1")),
                 qPrintable(confined.layers + confined.result));
        // The file has been removed by now, so a skip leaves nothing behind for the next row.
        if (!has_landlock(confined)) {
            QSKIP("This kernel has no Landlock: the helper runs without its file layer");
        }
        // The exact message is compared, so a missing file ("No such file or directory") can't
        // count as a refusal.
        QCOMPARE(confined.result,
                 readable ? QStringLiteral("done") : QStringLiteral("refused: Permission denied"));
        // A row that was read under confinement needs no control; a refused one has to show that
        // the file could be read without it.
        if (!readable) {
            if (!shared) {
                // Written again, since it was removed after the confined run. The file in /dev/shm
                // was left in place.
                QFile written(path);
                QVERIFY(written.open(QIODevice::WriteOnly) && written.write("kept") == 4);
            }
            const Probe free = run_probe(
                {QStringLiteral("--unconfined"), QStringLiteral("read"), path}, environment);
            // Removed before the comparison, which leaves the function when it fails.
            QFile::remove(path);
            QCOMPARE(free.result, QStringLiteral("done"));
        }
    }

    void signals_and_limits_data()
    {
        QTest::addColumn<QString>("call");
        // "self" covers the process and its group; `reaches` says whether the confined call must
        // succeed.
        QTest::addColumn<QString>("whom"); // "other": outside its process group
        QTest::addColumn<bool>("reaches");
        const char *const everyone[] = {"kill",     "killpg",     "tgkill",       "tkill",
                                        "sigqueue", "tgsigqueue", "pidfd-signal", "pidfd-open",
                                        "prlimit",  "setown",     "setown-ex",    "setpriority",
                                        "ioprio",   "affinity",   "scheduler"};
        // All of these must fail, whichever way the call names its target: by process, group,
        // thread or pidfd.
        for (const char *call : everyone) {
            QTest::addRow("%s another process", call) << call << "other" << false;
        }
        // Itself and its group: raise(3), abort(3), a PAC engine's threads,
        // the client's stop of the whole group.
        for (const char *call :
             {"kill", "killpg", "kill0", "tgkill", "tkill", "sigqueue", "tgsigqueue", "pidfd-open",
              "prlimit", "setown", "setpriority", "ioprio", "affinity", "scheduler"}) {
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
        // Two rounds: first with the filter alone, then, for the empty string, with whatever
        // layers this kernel has. Both must give the same result.
        for (const QString &kernel : {QStringLiteral("--no-landlock"), QString()}) {
            QStringList arguments = {QStringLiteral("reach"), call, whom};
            if (!kernel.isEmpty()) {
                arguments.prepend(kernel);
            }
            const Probe confined = run_probe(arguments);
            QVERIFY2(confined.layers.contains(QLatin1String("seccomp=1")),
                     qPrintable(confined.layers + confined.result));
            if (!kernel.isEmpty()) {
                // Makes sure that the option took effect; if Landlock were still on, it could hide
                // a gap in the filter.
                QVERIFY2(confined.layers.contains(QLatin1String("landlock=0")),
                         qPrintable(confined.layers));
            }
            // The whole text is compared, so a call that fails for another reason, such as a
            // target that has already gone, does not pass as a refusal.
            QCOMPARE(confined.result, reaches ? QStringLiteral("done")
                                              : QStringLiteral("refused: Operation not permitted"));
        }
        // Rows against another process are all refusals, so they get a control that shows the call
        // works when nothing holds it back.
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
        // Read from the kernel's status of the process, so it does not rest on the probe's own
        // "layers" line. 1 means that no new privileges can be gained, and this is kept across
        // exec.
        QVERIFY2(probe.result.contains(QLatin1String("NoNewPrivs:\t1")), qPrintable(probe.result));
        // Mode 2 is a seccomp filter; 0 would be none and 1 the strict mode.
        QVERIFY2(probe.result.contains(QLatin1String("Seccomp:\t2")), qPrintable(probe.result));
    }
};

// The tests run through exec_without_desktop() and not through one of Qt Test's main macros, so
// its result is the exit code of the program.
int main(int argc, char *argv[])
{
    return exec_without_desktop<TestConfinement>(argc, argv);
}

#include "test_confinement.moc"
