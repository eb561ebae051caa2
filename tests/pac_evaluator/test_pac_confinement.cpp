// The PAC evaluator's confinement, tried from inside: a probe starts as the
// evaluator does, takes the same confinement and then does one thing a
// taken-over evaluator would. Every row is refused with every layer; with a
// layer taken out, the rows that layer alone holds go through, so each
// layer is shown to do its part (and the probe to be able to tell).
#include "child_process.h"

#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int landlock_abi()
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// A TCP port that listens on loopback, so that a connection would succeed.
int listening_port(int family)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_storage storage = {};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *address;
    } else {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        size = sizeof *address;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size) != 0) {
        close(fd);
        return 0;
    }
    // Kept open for the whole test: the probes connect to it.
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
}

} // namespace

class TestPacConfinement : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder_;
    int port_ = 0;
    int port6_ = 0;

    // What the probe reported: "done", "refused: ...", "killed by the
    // filter", or what else happened.
    QString probe(const QString &flags, const QString &action, const QString &argument,
                  const std::vector<std::string> &environment = {})
    {
        std::vector<std::string> arguments = {"{parent}"};
        for (const QString &flag : flags.split(' ', Qt::SkipEmptyParts)) {
            arguments.push_back(flag.toStdString());
        }
        arguments.push_back(action.toStdString());
        if (!argument.isEmpty()) {
            arguments.push_back(argument.toStdString());
        }
        ChildProcess process(PAC_CONFINEMENT_PROBE, arguments, environment);
        if (!process.started()) {
            return "not started";
        }
        const QString output = QString::fromStdString(process.rest(20000));
        const auto status = process.wait(20000);
        if (!status) {
            return "still running";
        }
        // A fork refused or killed only after its child exists (at its
        // wait, say) is no fork refused.
        const bool child_made = output.contains("\nchild made\n");
        const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
        if (child_made && (lines.isEmpty() || lines.last() != "done")) {
            return "a child was made: " + output;
        }
        if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS) {
            return "killed by the filter";
        }
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            return QString("ended with status %1: %2").arg(*status).arg(output);
        }
        return lines.isEmpty() ? "no output" : lines.last();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder_.isValid());
        port_ = listening_port(AF_INET);
        QVERIFY(port_ > 0);
        port6_ = listening_port(AF_INET6); // 0: no IPv6 loopback here
    }

    void rows_data()
    {
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("landlockAbi"); // the least the row needs

        // Every layer: each row of a taken-over lookup helper's record, refused.
        struct Row
        {
            const char *name;
            const char *action;
            const char *argument;
        };
        const std::vector<Row> attacks = {
            {"IPv4 socket", "socket", "inet"},
            {"IPv6 socket", "socket", "inet6"},
            {"unix socket", "socket", "unix"},
            {"netlink socket", "socket", "netlink"},
            {"vsock socket", "socket", "vsock"},
            {"listen", "listen", ""},
            {"connect to 127.0.0.1", "connect", "{port}"},
            {"connect to ::1", "connect6", "{port6}"},
            {"open a file", "open", "/etc/hostname"},
            {"open its environment", "open", "/proc/self/environ"},
            {"create a file", "create", "{dir}/made"},
            {"run a program", "run", "/bin/echo"},
            {"memfd_create", "memfd", ""},
            {"fork", "fork", ""},
            {"clear PDEATHSIG", "pdeathsig", ""},
            {"fallocate", "fallocate", ""},
            {"allocate past the bound", "allocate", ""},
            {"executable memory", "exec-memory", ""},
            {"make memory executable", "exec-protect", ""},
            {"read a descriptor other than fd 0", "read-other", ""},
            {"grow a file", "grow", "{file}"},
            {"write to fd 2", "stderr", ""},
            {"signal the parent", "signal-parent", ""},
            {"ptrace the parent", "ptrace", ""},
            {"remove a file", "remove", "{file}"},
            {"rename a file", "rename", "{file}"},
            {"make a file writable by others", "chmod", "{file}"},
            {"change a file's times", "touch", "{file}"},
            {"truncate a file by its name", "truncate", "{file}"},
            {"type into its input (TIOCSTI)", "tiocsti", ""},
            {"leave its session", "setsid", ""},
            {"leave its process group", "setpgid", ""},
            {"unix socket with high bits in its family", "socket-high", ""},
            {"datagram socket pair", "dgram-pair", ""},
            {"tgkill the parent", "tgkill-parent", ""},
            {"prlimit of the parent", "prlimit-parent", ""},
            {"setpriority of the parent", "setpriority-parent", ""},
            {"CPU affinity of the parent", "affinity-parent", ""},
            {"unshare a user namespace", "unshare", ""},
            {"clone into a user namespace", "clone-namespace", ""},
            {"io_uring_setup", "io-uring", ""},
            {"bpf", "bpf", ""},
            {"personality", "personality", ""},
            {"mount", "mount", "{dir}"},
            {"read the parent's CPU time", "cpu-clock-parent", ""},
        };
        for (const Row &row : attacks) {
            QTest::addRow("confined: %s", row.name)
                << "" << row.action << row.argument << true << 0;
        }
        // The seccomp filter alone stops the network: a kernel without
        // Landlock's network rights (Debian 12's 6.1 has ABI 2) is covered.
        for (const Row &row : attacks) {
            if (QByteArray(row.action) == "allocate") {
                continue; // the limits' part, below
            }
            QTest::addRow("seccomp alone: %s", row.name)
                << "--no-landlock --no-rlimits" << row.action << row.argument << true << 0;
        }

        // What the evaluator needs on every machine is left: the clocks by
        // their real calls, as where the vDSO can't answer them.
        QTest::newRow("confined: read the clocks") << ""
                                                   << "clocks"
                                                   << "" << false << 0;

        // Without the filter: what it alone refuses goes through.
        QTest::newRow("no seccomp: clear PDEATHSIG") << "--no-seccomp"
                                                     << "pdeathsig"
                                                     << "" << false << 0;
        QTest::newRow("no seccomp: executable memory") << "--no-seccomp"
                                                       << "exec-memory"
                                                       << "" << false << 0;
        QTest::newRow("no seccomp: make memory executable") << "--no-seccomp"
                                                            << "exec-protect"
                                                            << "" << false << 0;
        QTest::newRow("no seccomp: read a descriptor other than fd 0") << "--no-seccomp"
                                                                       << "read-other"
                                                                       << "" << false << 0;
        QTest::newRow("no seccomp: write to fd 2 (/dev/null)") << "--no-seccomp"
                                                               << "stderr"
                                                               << "" << false << 0;
        // Calls that neither Landlock nor the limits hold: the filter alone
        // stops them, each harmless here when it goes through.
        const std::vector<Row> filtered_only = {
            {"make a file writable by others", "chmod", "{file}"},
            {"change a file's times", "touch", "{file}"},
            {"leave its session", "setsid", ""},
            {"leave its process group", "setpgid", ""},
            {"prlimit of the parent", "prlimit-parent", ""},
            {"setpriority of the parent", "setpriority-parent", ""},
            {"CPU affinity of the parent", "affinity-parent", ""},
            {"personality", "personality", ""},
            {"unshare a user namespace", "unshare", ""},
            {"read the parent's CPU time", "cpu-clock-parent", ""},
        };
        for (const Row &row : filtered_only) {
            QTest::addRow("no seccomp: %s", row.name)
                << "--no-seccomp" << row.action << row.argument << false << 0;
        }
        // Without the limits: memory past the bound.
        QTest::newRow("no limits: allocate past the bound") << "--no-rlimits"
                                                            << "allocate"
                                                            << "" << false << 0;
        // Landlock alone, then nothing.
        const QString landlockAlone = "--no-seccomp --no-rlimits";
        const QString nothing = "--no-seccomp --no-rlimits --no-landlock";
        // A clone goes through where neither the filter nor the limits
        // are: the limits allow no process at all to anyone but root.
        QTest::newRow("Landlock alone: clone into a user namespace")
            << landlockAlone << "clone-namespace"
            << "" << false << 0;
        QTest::newRow("Landlock alone: open a file") << landlockAlone << "open"
                                                     << "/etc/hostname" << true << 1;
        QTest::newRow("nothing: open a file") << nothing << "open"
                                              << "/etc/hostname" << false << 0;
        QTest::newRow("Landlock alone: run a program") << landlockAlone << "run"
                                                       << "/bin/echo" << true << 1;
        QTest::newRow("nothing: run a program") << nothing << "run"
                                                << "/bin/echo" << false << 0;
        QTest::newRow("Landlock alone: create a file") << landlockAlone << "create"
                                                       << "{dir}/made" << true << 1;
        QTest::newRow("Landlock alone: connect to 127.0.0.1") << landlockAlone << "connect"
                                                              << "{port}" << true << 4;
        QTest::newRow("nothing: connect to 127.0.0.1") << nothing << "connect"
                                                       << "{port}" << false << 0;
        QTest::newRow("Landlock alone: listen") << landlockAlone << "listen"
                                                << "" << true << 4;
        QTest::newRow("nothing: listen") << nothing << "listen"
                                         << "" << false << 0;
        QTest::newRow("Landlock alone: signal the parent") << landlockAlone << "signal-parent"
                                                           << "" << true << 6;
        QTest::newRow("nothing: signal the parent") << nothing << "signal-parent"
                                                    << "" << false << 0;
        // The limits alone: no new descriptor, no memory past the bound.
        const QString limitsAlone = "--no-seccomp --no-landlock";
        QTest::newRow("limits alone: IPv4 socket") << limitsAlone << "socket"
                                                   << "inet" << true << 0;
        QTest::newRow("nothing: IPv4 socket") << nothing << "socket"
                                              << "inet" << false << 0;
        QTest::newRow("limits alone: allocate past the bound") << limitsAlone << "allocate"
                                                               << "" << true << 0;
        // No file grows, even through a descriptor it may write to.
        QTest::newRow("limits alone: grow a file") << limitsAlone << "grow"
                                                   << "{file}" << true << 0;
        QTest::newRow("nothing: grow a file") << nothing << "grow"
                                              << "{file}" << false << 0;
        // Where nothing stops it, a fork is seen as made.
        QTest::newRow("nothing: fork") << nothing << "fork"
                                       << "" << false << 0;
    }

    void rows()
    {
        QFETCH(QString, flags);
        QFETCH(QString, action);
        QFETCH(QString, argument);
        QFETCH(bool, refused);
        QFETCH(int, landlockAbi);
        if (landlock_abi() < landlockAbi) {
            QSKIP("this kernel's Landlock lacks the right");
        }
        if (argument == "{port6}") {
            if (port6_ == 0) {
                QSKIP("no IPv6 loopback here");
            }
            argument = QString::number(port6_);
        }
        argument.replace("{port}", QString::number(port_));
        argument.replace("{dir}", folder_.path());
        const QString made = folder_.filePath("made");
        QFile::remove(made);
        // A file of the test's own for the rows that change one.
        const QString file = folder_.filePath("target");
        QFile::remove(file);
        QFile::remove(file + ".moved");
        {
            QFile target(file);
            QVERIFY(target.open(QIODevice::WriteOnly));
            QCOMPARE(target.write("kept"), qint64(4));
            QVERIFY(target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        const QFileInfo before(file);
        argument.replace("{file}", file);

        const QString outcome = probe(flags, action, argument);
        if (refused) {
            QVERIFY2(outcome.startsWith("refused: ") || outcome == "killed by the filter",
                     qPrintable(outcome));
            if (action == "create") {
                QVERIFY(!QFile::exists(made));
            }
            // The file the row aimed at is as it was.
            const QFileInfo after(file);
            QVERIFY(after.exists());
            QCOMPARE(after.size(), before.size());
            QCOMPARE(after.permissions(), before.permissions());
            QCOMPARE(after.lastModified(), before.lastModified());
        } else {
            QCOMPARE(outcome, QString("done"));
        }
    }

    // Nothing of the environment it was given stays: the client's is
    // empty, and the confinement wipes whatever it holds all the same.
    void environment_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::newRow("empty, as the client gives it") << QStringList();
        QTest::newRow("a secret all the same")
            << QStringList{"VELTRANE_TOKEN=hunter2", "HOME=/root", "TZ=Europe/Paris"};
    }
    void environment()
    {
        QFETCH(QStringList, given);
        std::vector<std::string> environment;
        for (const QString &entry : given) {
            environment.push_back(entry.toStdString());
        }
        std::vector<std::string> arguments = {"{parent}", "environment"};
        ChildProcess process(PAC_CONFINEMENT_PROBE, arguments, environment);
        QVERIFY(process.started());
        const QString output = QString::fromStdString(process.rest(20000));
        QVERIFY2(output.contains("\nenvironment: TZ=UTC0\ndone\n"), qPrintable(output));
        QVERIFY2(!output.contains("hunter2") && !output.contains("HOME"), qPrintable(output));
    }

    // The layers this kernel has all take hold.
    void layers()
    {
        ChildProcess process(PAC_CONFINEMENT_PROBE, {"{parent}", "fork"});
        QVERIFY(process.started());
        const auto first = process.line(20000);
        QVERIFY(first.has_value());
        const QString expected =
            QString("layers no_new_privs=1 rlimits=1 landlock=%1 seccomp=1").arg(landlock_abi());
        QCOMPARE(QString::fromStdString(*first), expected);
    }
};

QTEST_GUILESS_MAIN(TestPacConfinement)
#include "test_pac_confinement.moc"
