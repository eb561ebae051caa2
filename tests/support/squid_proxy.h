#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <chrono>

class KerberosRealm;

// A real squid on a free port of 127.0.0.1, started with a configuration of
// its own in a temporary folder (pid file, access and cache logs, no disk
// cache) and stopped, with the folder removed, on destruction. It tunnels
// CONNECTs to loopback addresses only and never asks a name server beyond
// 127.0.0.1. Works as root (squid then runs as the `proxy` user) and as a
// normal user. The constructor throws std::runtime_error, with squid's own
// log, when squid does not start listening.
class SquidProxy
{
public:
    enum class Mode
    {
        Open,      // no authentication
        Basic,     // basic_ncsa_auth with `user` and `password`
        Digest,    // digest_file_auth with `user` and `password`
        Negotiate, // negotiate_kerberos_auth with the realm's HTTP/localhost keytab
        Refusing,  // denies every request
    };

    struct Options
    {
        Mode mode = Mode::Open;
        QString user = QStringLiteral("alice");
        QString password;                     // Basic and Digest
        const KerberosRealm *realm = nullptr; // Negotiate
        int service_port = 0;                 // the only port CONNECT may reach; 0: any
    };

    // One line of the access log.
    struct LogEntry
    {
        QString result; // squid's result code, e.g. TCP_TUNNEL, TCP_DENIED
        int status = 0; // the status squid answered with, e.g. 200, 407, 403
        QString method; // e.g. CONNECT
        QString target; // for a CONNECT: host:port as the client asked for it
        QString user;   // the authenticated user, "-" when none
    };

    explicit SquidProxy(const Options &options);
    explicit SquidProxy(Mode mode = Mode::Open);
    ~SquidProxy();
    SquidProxy(const SquidProxy &) = delete;
    SquidProxy &operator=(const SquidProxy &) = delete;

    int port() const { return listen_port; }
    // "localhost:<port>": a host name, because a Negotiate client asks for a
    // ticket for HTTP/<host name>.
    QString host_port() const;
    // "http://localhost:<port>", or with "user:password@" when `userinfo` is
    // given (already percent-encoded where needed).
    QString url(const QString &userinfo = {}) const;

    // Where squid writes its access log: one "result status method target user" line per request.
    QString access_log() const { return path(QStringLiteral("access.log")); }
    // Every line of the access log so far.
    QVector<LogEntry> log() const;
    // The CONNECTs to `target` ("127.0.0.1:4433") logged so far.
    QVector<LogEntry> connects_to(const QString &target) const;
    // Waits until a CONNECT to `target` answered with `status` is logged (squid
    // logs a tunnel when it closes); false when none is within `limit`.
    bool wait_for_connect(const QString &target, int status,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The access and cache logs as text, for failure messages.
    QString logs() const;

private:
    QString path(const QString &name) const;
    QString configuration(const Options &options) const;
    void write_credentials(const Options &options) const;
    void copy_kerberos_files(const Options &options) const;
    // Lets squid's unprivileged user use the folder when squid starts as root.
    void hand_folder_to_squid_user() const;
    bool start(const Options &options);

    QTemporaryDir folder;
    QString service_name;
    int listen_port = 0;
    QProcess squid;
};
