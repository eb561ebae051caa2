#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

class QProcess;

// Small pieces shared by the fixtures that start real programs for the tests.
namespace fixture_tools {

// A port on 127.0.0.1 that is free for both TCP and UDP at the moment of the call.
int free_loopback_port();

// Runs `program` to its end (at most `limit`), feeding it `input`; throws
// std::runtime_error with the program's output when it fails to start, runs
// out of time or exits with another status than 0. Returns its output.
QByteArray run(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, const QByteArray &input = {},
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls until something accepts TCP connections on 127.0.0.1:port; false when
// `process` ends first or `limit` passes.
bool wait_until_listening(int port, QProcess &process, std::chrono::milliseconds limit);

// Ends a process started by a fixture: SIGTERM, and SIGKILL when it is still
// there after `grace`.
void stop(QProcess &process, std::chrono::milliseconds grace = std::chrono::seconds(5));

// A file's whole text, or an empty one when it can't be read.
QByteArray read_file(const QString &path);
// Writes a file with the given mode; throws std::runtime_error when it can't.
void write_file(const QString &path, const QByteArray &content, int mode = 0600);

// Random lower-case hex digits from the system's generator.
QString random_hex(int digits);

// A port of 127.0.0.1 that takes what it is sent and never answers: TCP
// connections are accepted by the kernel and never read, UDP datagrams are
// queued and never read. Throws std::runtime_error when it can't be bound.
class SilentPort
{
public:
    // port 0: any free port (TCP and UDP the same one).
    explicit SilentPort(int port = 0);
    ~SilentPort();
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;

    int port() const { return number; }
    // Whether a connection or a datagram is waiting, i.e. somebody asked.
    bool was_asked() const;

private:
    int tcp = -1;
    int udp = -1;
    int number = 0;
};

} // namespace fixture_tools
