// A name server that never answers must not hold a request past its limit.
// The test gives itself a private mount namespace whose /etc/resolv.conf
// names 127.0.0.1, where a socket takes the queries and never replies. That
// needs root; elsewhere the test is skipped.
#include "service_protocol.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

QString namespace_problem; // empty when the silent name server is in place

// Must run before any thread exists: a threaded process can't unshare its mounts.
void use_silent_name_server()
{
    char resolv_conf[] = "/tmp/veltrane-resolv-XXXXXX";
    const int fd = ::mkstemp(resolv_conf);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (::geteuid() != 0) {
        namespace_problem = QStringLiteral("needs root for a private mount namespace");
    } else if (fd < 0 || ::write(fd, text, sizeof text - 1) != sizeof text - 1) {
        namespace_problem = QStringLiteral("cannot write a resolver configuration");
    } else if (::unshare(CLONE_NEWNS) != 0 ||
               // Private, so that nothing below reaches the machine's own mounts.
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        namespace_problem = QStringLiteral("cannot set up a private mount namespace: ") +
                            QString::fromLocal8Bit(std::strerror(errno));
    }
    if (fd >= 0) {
        ::close(fd);
        ::unlink(resolv_conf); // the bind mount keeps the file alive
    }
}

} // namespace

class TestStalledResolver : public QObject
{
    Q_OBJECT

private:
    int sink = -1;
    std::atomic<bool> stopping{false};
    std::thread swallower;

private slots:
    void initTestCase()
    {
        if (!namespace_problem.isEmpty()) {
            QSKIP(qPrintable(namespace_problem));
        }
        sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        QVERIFY(::bind(sink, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        timeval tick{0, 100000};
        ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        swallower = std::thread([this] {
            char query[512];
            while (!stopping) {
                ::recv(sink, query, sizeof query, 0); // and never answer
            }
        });
    }

    void cleanupTestCase()
    {
        stopping = true;
        if (swallower.joinable()) {
            swallower.join();
        }
        if (sink >= 0) {
            ::close(sink);
        }
    }

    void request_ends_within_its_limit()
    {
        ServiceProtocol service({QStringLiteral("https://stalled.veltrane.test"), QString()});
        QElapsedTimer clock;
        clock.start();
        const RequestOutcome outcome = service.ping(QStringLiteral("id"));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!outcome.has_status());
        QVERIFY2(elapsed <= 5000,
                 qPrintable(QStringLiteral("%1 ms: %2").arg(elapsed).arg(outcome.description())));
        qInfo("%s (%lld ms)", qPrintable(outcome.description()), elapsed);
    }
};

int main(int argc, char *argv[])
{
    use_silent_name_server();
    QCoreApplication app(argc, argv);
    TestStalledResolver test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_stalled_resolver.moc"
