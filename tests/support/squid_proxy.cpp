/*
 * Runs a private squid on a loopback port for as long as the object lives, and reads its access
 * log to tell what clients asked of it. The constructor checks the options, writes the credential
 * files, then has start() pick a port, write squid.conf and launch the process, up to three times.
 * Configuration, credentials, pid file and logs share one temporary folder, which path() resolves
 * names in. The log format set in configuration() and the parsing in log() depend on each other:
 * change one and the other must follow.
 */
#include "squid_proxy.h"

#include "fixture_tools.h"
#include "kerberos_realm.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString SQUID = QStringLiteral("/usr/sbin/squid");
// Where Debian 12 installs squid's helpers.
const QString HELPER_DIR = QStringLiteral("/usr/lib/squid");
const QString OPENSSL = QStringLiteral("/usr/bin/openssl");
// The user a squid started as root runs as (Debian's default).
const char *const SQUID_USER = "proxy";
const char *const AUTH_REALM = "Veltrane test proxy";

// Checked while the configuration is built, so a missing helper throws out of the constructor at
// once and names the program, instead of using up the three attempts.
QString helper(const char *name)
{
    const QString program = HELPER_DIR + QLatin1Char('/') + QLatin1String(name);
    if (!QFile::exists(program)) {
        throw std::runtime_error(
            (program + QStringLiteral(" is missing (Debian: squid; ./dev installs it)"))
                .toStdString());
    }
    return program;
}

} // namespace

// With no password and no realm, this form serves only Open and Refusing; the other modes throw in
// the constructor it delegates to.
SquidProxy::SquidProxy(Mode mode)
    : SquidProxy(Options{mode, QStringLiteral("alice"), {}, nullptr, 0})
{
}

SquidProxy::SquidProxy(const Options &options)
    : service_name(QStringLiteral("veltrane") + fixture_tools::random_hex(12))
{
    if (!QFile::exists(SQUID)) {
        throw std::runtime_error("/usr/sbin/squid is missing (Debian: squid; ./dev installs it)");
    }
    if (!folder.isValid()) {
        throw std::runtime_error("could not create squid's temporary folder");
    }
    if ((options.mode == Mode::Basic || options.mode == Mode::Digest) &&
        (options.user.isEmpty() || options.password.isEmpty())) {
        throw std::invalid_argument("a Basic or Digest proxy needs a user and a password");
    }
    // Later code uses the realm without checking it again, so this must come before
    // copy_kerberos_files() and configuration().
    if (options.mode == Mode::Negotiate && !options.realm) {
        throw std::invalid_argument("a Negotiate proxy needs a Kerberos realm");
    }
    // Both write files that don't depend on the port, so once is enough for all attempts. They
    // must come before start(), which hands the files then in the folder to squid's user.
    write_credentials(options);
    copy_kerberos_files(options);
    // A port that was free a moment ago can be taken before squid binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a new port and rewrites squid.conf. Only a squid that doesn't come up
        // leads to another attempt; an exception from start() ends construction.
        if (start(options)) {
            return;
        }
    }
    // The port named is that of the last attempt.
    throw std::runtime_error(("squid did not start listening on 127.0.0.1:" +
                              QString::number(listen_port) + "\n" + logs())
                                 .toStdString());
}

// The body runs before the members are destroyed, so squid has its folder until it is stopped.
SquidProxy::~SquidProxy()
{
    fixture_tools::stop(squid);
}

bool SquidProxy::start(const Options &options)
{
    // Must be set before configuration() is called, which writes this port into squid.conf.
    listen_port = fixture_tools::free_loopback_port();
    fixture_tools::write_file(path(QStringLiteral("squid.conf")), configuration(options).toUtf8(),
                              0644);
    // Comes after squid.conf is written, so that the new file changes owner too.
    hand_folder_to_squid_user();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // squid and its helpers use no proxy themselves.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        environment.remove(QString::fromLatin1(name));
    }
    if (options.mode == Mode::Negotiate) {
        environment.insert(QStringLiteral("KRB5_CONFIG"), path(QStringLiteral("krb5.conf")));
        environment.insert(QStringLiteral("KRB5_KTNAME"), path(QStringLiteral("http.keytab")));
        // The replay cache stays in the folder.
        environment.insert(QStringLiteral("KRB5RCACHEDIR"), folder.path());
    }
    squid.setProcessEnvironment(environment);
    squid.setWorkingDirectory(folder.path());
    squid.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier attempts, so logs() can show why each of them failed.
    squid.setStandardOutputFile(path(QStringLiteral("squid.out")), QIODevice::Append);
    // A service name of its own: squid names its shared memory after it, and
    // another squid (the system's, or another test's) must not share it.
    squid.start(SQUID, {QStringLiteral("-N"), QStringLiteral("-n"), service_name,
                        QStringLiteral("-f"), path(QStringLiteral("squid.conf"))});
    // Up to 10 seconds for the process to start, then up to 20 for its port to accept connections.
    // With -N squid stays in the foreground, so this QProcess is the proxy itself and stopping it
    // stops the proxy.
    if (squid.waitForStarted(10000) &&
        fixture_tools::wait_until_listening(listen_port, squid, 20s)) {
        return true;
    }
    // The next attempt starts the same QProcess object, which can't be started while it still
    // runs.
    fixture_tools::stop(squid);
    return false;
}

QString SquidProxy::configuration(const Options &options) const
{
    // The first arg() fills %1 with the port and the second fills %2 to %5 in one pass, so a
    // percent sign in a path is not taken for a placeholder. The logformat codes, such as %Ss,
    // have no digit after the percent sign and stay as they are.
    QString conf = QStringLiteral("http_port 127.0.0.1:%1\n"
                                  "pid_filename %2\n"
                                  "cache_log %3\n"
                                  "logformat veltrane %Ss %>Hs %rm %ru %un\n"
                                  "access_log stdio:%4 veltrane\n"
                                  "cache_store_log none\n"
                                  "cache deny all\n"
                                  "cache_mem 8 MB\n"
                                  "coredump_dir %5\n"
                                  "netdb_filename none\n"
                                  "icp_port 0\n"
                                  "htcp_port 0\n"
                                  "pinger_enable off\n"
                                  "visible_hostname localhost\n"
                                  // Names are never sent off the machine.
                                  "dns_nameservers 127.0.0.1\n"
                                  "shutdown_lifetime 0 seconds\n"
                                  "max_filedescriptors 1024\n"
                                  "acl CONNECT method CONNECT\n"
                                  "acl loopback_target dst 127.0.0.0/8 ::1\n")
                       .arg(listen_port)
                       .arg(path(QStringLiteral("squid.pid")), path(QStringLiteral("cache.log")),
                            path(QStringLiteral("access.log")), folder.path());
    // Port 0 in the options means no restriction: the acl then matches any port from 1 to 65535.
    conf += options.service_port == 0
                ? QStringLiteral("acl service_port port 1-65535\n")
                : QStringLiteral("acl service_port port %1\n").arg(options.service_port);

    // Ends the allow rule below. It stays empty in Open mode, so that rule then asks for no user.
    QString authenticated;
    switch (options.mode) {
    case Mode::Open:
    case Mode::Refusing:
        break;
    case Mode::Basic:
        conf += QStringLiteral("auth_param basic program %1 %2\n"
                               "auth_param basic children 2 startup=1\n"
                               "auth_param basic realm %3\n")
                    .arg(helper("basic_ncsa_auth"), path(QStringLiteral("basic.passwd")),
                         QLatin1String(AUTH_REALM));
        authenticated = QStringLiteral(" authenticated");
        break;
    case Mode::Digest:
        conf += QStringLiteral("auth_param digest program %1 %2\n"
                               "auth_param digest children 2 startup=1\n"
                               "auth_param digest realm %3\n")
                    .arg(helper("digest_file_auth"), path(QStringLiteral("digest.passwd")),
                         QLatin1String(AUTH_REALM));
        authenticated = QStringLiteral(" authenticated");
        break;
    case Mode::Negotiate:
        // The helper accepts tickets for this service principal with the key in the copied keytab,
        // so the two must belong together.
        conf += QStringLiteral("auth_param negotiate program %1 -k %2 -s %3\n"
                               "auth_param negotiate children 2 startup=1\n"
                               "auth_param negotiate keep_alive on\n")
                    .arg(helper("negotiate_kerberos_auth"), path(QStringLiteral("http.keytab")),
                         options.realm->service_principal());
        authenticated = QStringLiteral(" authenticated");
        break;
    }
    // squid can use a proxy_auth acl only with an authentication scheme configured, so it is left
    // out in the modes without one.
    if (!authenticated.isEmpty()) {
        conf += QStringLiteral("acl authenticated proxy_auth REQUIRED\n");
    }
    // The conditions on one line must all hold. In Basic mode the rule reads "allow CONNECT
    // loopback_target service_port authenticated": a CONNECT to another machine fails at
    // loopback_target, whoever the user is.
    if (options.mode != Mode::Refusing) {
        conf += QStringLiteral("http_access allow CONNECT loopback_target service_port%1\n")
                    .arg(authenticated);
    }
    // squid applies the first rule that matches, so this one must stay last. It turns away what
    // the allow rule didn't take, plain GET requests included, and in Refusing mode it is the only
    // rule.
    conf += QStringLiteral("http_access deny all\n");
    return conf;
}

void SquidProxy::write_credentials(const Options &options) const
{
    if (options.mode == Mode::Basic) {
        // A SHA-512 crypt hash, as htpasswd -5 writes it; the password goes
        // through a pipe, never on a command line.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The newline ends the password for openssl's -stdin. The one openssl prints after the
        // hash is trimmed, so that the file gets a single "user:hash" line.
        const QByteArray hash =
            fixture_tools::run(
                OPENSSL, {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")},
                environment, options.password.toUtf8() + '\n')
                .trimmed();
        fixture_tools::write_file(path(QStringLiteral("basic.passwd")),
                                  options.user.toUtf8() + ':' + hash + '\n');
    } else if (options.mode == Mode::Digest) {
        // digest_file_auth takes plain "user:password" lines.
        fixture_tools::write_file(path(QStringLiteral("digest.passwd")),
                                  options.user.toUtf8() + ':' + options.password.toUtf8() + '\n');
    }
}

void SquidProxy::copy_kerberos_files(const Options &options) const
{
    if (options.mode != Mode::Negotiate) {
        return;
    }
    fixture_tools::write_file(path(QStringLiteral("krb5.conf")),
                              fixture_tools::read_file(options.realm->krb5_conf()), 0644);
    const QByteArray keytab = fixture_tools::read_file(options.realm->service_keytab());
    // Without a key the helper could accept no ticket, so this stops here with a clear message
    // rather than at the first login.
    if (keytab.isEmpty()) {
        throw std::runtime_error("the realm has no keytab for the proxy's service principal");
    }
    fixture_tools::write_file(path(QStringLiteral("http.keytab")), keytab);
}

void SquidProxy::hand_folder_to_squid_user() const
{
    // Without root, squid runs as the user who made the files and needs no change of owner.
    if (::geteuid() != 0) {
        return;
    }
    const passwd *entry = ::getpwnam(SQUID_USER);
    if (!entry) {
        throw std::runtime_error("squid runs as root but there is no user 'proxy' to run as");
    }
    // Lists only files directly in the folder; one placed in a subfolder would keep its owner.
    const QStringList names = QDir(folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (::chown(QFile::encodeName(path(name)).constData(), entry->pw_uid, entry->pw_gid) != 0) {
            throw std::runtime_error(("could not hand " + path(name) + " to squid").toStdString());
        }
    }
    // The folder itself must change owner too, because squid creates its pid file and logs in it.
    if (::chown(QFile::encodeName(folder.path()).constData(), entry->pw_uid, entry->pw_gid) != 0) {
        throw std::runtime_error("could not hand squid's folder to the proxy user");
    }
}

QString SquidProxy::host_port() const
{
    return QStringLiteral("localhost:%1").arg(listen_port);
}

QString SquidProxy::url(const QString &userinfo) const
{
    return QStringLiteral("http://") + (userinfo.isEmpty() ? QString() : userinfo + '@') +
           host_port();
}

QVector<SquidProxy::LogEntry> SquidProxy::log() const
{
    QVector<LogEntry> entries;
    const QList<QByteArray> lines =
        fixture_tools::read_file(path(QStringLiteral("access.log"))).split('\n');
    for (const QByteArray &line : lines) {
        // The fields follow the logformat line: squid's result, HTTP status, method, target and
        // user, as in "TCP_TUNNEL 200 CONNECT localhost:8443 alice".
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Skips the empty piece after the last newline, and a line that squid has not written as
        // far as its fifth field.
        if (fields.size() < 5) {
            continue;
        }
        entries.append({QString::fromUtf8(fields[0]), fields[1].toInt(),
                        QString::fromUtf8(fields[2]), QString::fromUtf8(fields[3]),
                        QString::fromUtf8(fields[4])});
    }
    return entries;
}

QVector<SquidProxy::LogEntry> SquidProxy::connects_to(const QString &target) const
{
    QVector<LogEntry> found;
    for (const LogEntry &entry : log()) {
        if (entry.method == QLatin1String("CONNECT") && entry.target == target) {
            found.append(entry);
        }
    }
    return found;
}

// Polls because squid writes its log on its own time: a tunnel is logged when it ends, so one
// still open is not found yet. The whole log is read again on each round, so an entry from before
// the call counts as well.
bool SquidProxy::wait_for_connect(const QString &target, int status,
                                  std::chrono::milliseconds limit) const
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        for (const LogEntry &entry : connects_to(target)) {
            if (entry.status == status) {
                return true;
            }
        }
        // Tested after the search, so even a limit of zero looks at the log once.
        if (clock.elapsed() >= limit.count()) {
            return false;
        }
        QThread::msleep(20);
    }
}

QString SquidProxy::logs() const
{
    // squid.out comes last and holds what squid printed itself, which may be the only trace when
    // it fails before opening its cache log.
    return QStringLiteral("--- squid access log\n") +
           QString::fromUtf8(fixture_tools::read_file(path(QStringLiteral("access.log")))) +
           QStringLiteral("--- squid cache log\n") +
           QString::fromUtf8(fixture_tools::read_file(path(QStringLiteral("cache.log")))) +
           QString::fromUtf8(fixture_tools::read_file(path(QStringLiteral("squid.out"))));
}

QString SquidProxy::path(const QString &name) const
{
    return folder.filePath(name);
}
