#include "fixture_tools.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fixture_tools {

namespace {

sockaddr_in loopback_address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind() and connect() expect network byte order; port 0 stays 0 and lets the kernel choose.
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Binds a socket of `type` to 127.0.0.1:port (0: any); returns the port bound, or 0.
int bind_port(int type, int port)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address = loopback_address(port);
    socklen_t length = sizeof address;
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    ::close(fd);
    // The socket is closed by now, so the number is only a candidate until the caller's program
    // binds it.
    return bound;
}

} // namespace

int free_loopback_port()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = bind_port(SOCK_STREAM, 0);
        // TCP picks the number and UDP must get the same one. If TCP yields 40001 but UDP 40001 is
        // taken, bind_port() returns 0, the comparison fails and the next attempt starts with a
        // new number.
        if (port != 0 && bind_port(SOCK_DGRAM, port) == port) {
            return port;
        }
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

QByteArray run(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, const QByteArray &input,
               std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const QString command = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    // The limit applies to the start and again to the finish, so a call may last about twice as
    // long, plus stop()'s grace.
    if (!process.waitForStarted(static_cast<int>(limit.count()))) {
        throw std::runtime_error(
            (command + QStringLiteral(" did not start: ") + process.errorString()).toStdString());
    }
    process.write(input);
    // Closing the channel gives the program end-of-file; one that reads its input to the end would
    // otherwise wait until the limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        stop(process);
        throw std::runtime_error(
            (command + QStringLiteral(" did not finish in %1 ms").arg(limit.count()))
                .toStdString());
    }
    const QByteArray output = process.readAll();
    // exitCode() only means something after a normal exit, so a crash is checked for separately.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error((command +
                                  QStringLiteral(" failed (status %1): ").arg(process.exitCode()) +
                                  QString::fromLocal8Bit(output))
                                     .toStdString());
    }
    return output;
}

bool wait_until_listening(int port, QProcess &process, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        // Not state(): without an event loop only a wait notices an exit.
        if (process.state() == QProcess::NotRunning || process.waitForFinished(0)) {
            return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback_address(port);
        const bool accepted = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                                                   sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (accepted) {
            return true;
        }
        // The pause between probes doubles as a watch on the process: it lasts 50 ms, or less when
        // the process ends.
        if (process.waitForFinished(50)) {
            return false;
        }
    }
    return false;
}

void stop(QProcess &process, std::chrono::milliseconds grace)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(static_cast<int>(grace.count()))) {
        process.kill();
        // Waits again so that the killed process is reaped; with the default grace, stop() takes
        // up to 10 s in all.
        process.waitForFinished(static_cast<int>(grace.count()));
    }
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &content, int mode)
{
    QFile file(path);
    // flush() brings a failed write to light here while it can still be thrown, and fchmod() sets
    // the exact mode whatever the umask, also on a file that existed before.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size() || !file.flush() ||
        ::fchmod(file.handle(), static_cast<mode_t>(mode)) != 0) {
        throw std::runtime_error(("could not write " + path).toStdString());
    }
}

QString random_hex(int digits)
{
    QString text;
    while (text.size() < digits) {
        // Padding keeps leading zeros: 0x1f becomes "0000001f". For 20 digits, three rounds give
        // 24, and left() cuts them to 20.
        text += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    }
    return text.left(digits);
}

SilentPort::SilentPort(int port)
{
    for (int attempt = 0; attempt < 50 && udp < 0; ++attempt) {
        tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Starts with the requested port; with 0, getsockname() fills in the one TCP received, and
        // the UDP bind below then asks for that number.
        sockaddr_in address = loopback_address(port);
        socklen_t length = sizeof address;
        // A listening socket that is never accepted from: the kernel completes
        // the handshakes, and nobody reads or answers.
        const bool bound =
            tcp >= 0 && udp >= 0 &&
            ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(tcp, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            ::listen(tcp, 64) == 0 &&
            ::getsockname(tcp, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
            ::bind(udp, reinterpret_cast<sockaddr *>(&address), length) == 0;
        if (bound) {
            number = ntohs(address.sin_port);
            return;
        }
        // Both descriptors go back to -1, which keeps the loop condition true and leaves nothing
        // open when the constructor throws.
        for (int *fd : {&tcp, &udp}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        if (port != 0) {
            break; // that port, or none
        }
    }
    throw std::runtime_error("could not hold 127.0.0.1:" + std::to_string(port) + " silent");
}

SilentPort::~SilentPort()
{
    ::close(tcp);
    ::close(udp);
}

bool SilentPort::was_asked() const
{
    // A listening socket polls readable when a connection is queued. The zero timeout returns at
    // once, and since nothing is accepted or read, asking does not use up what is waiting.
    pollfd waiting[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    return ::poll(waiting, 2, 0) > 0;
}

} // namespace fixture_tools
