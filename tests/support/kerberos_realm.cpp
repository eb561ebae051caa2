/*
 * Builds a private Kerberos realm in a temporary folder and runs its KDC as a child process. The
 * constructor writes the configuration, creates the database, exports the keytabs, starts the KDC,
 * fetches a ticket and only then changes this process's environment; later steps rely on files
 * left by earlier ones. The command-line tools take their settings from tool_environment()
 * instead, so they work before that last step. The port is chosen once and kept, so it can pass
 * from krb5kdc to a SilentPort and back while the configuration files stay valid.
 */
#include "kerberos_realm.h"

#include "fixture_tools.h"

#include <QFile>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Full paths, because an ordinary user's PATH often lacks /usr/sbin.
const QString KDB5_UTIL = QStringLiteral("/usr/sbin/kdb5_util");
const QString KADMIN_LOCAL = QStringLiteral("/usr/sbin/kadmin.local");
const QString KRB5KDC = QStringLiteral("/usr/sbin/krb5kdc");
const QString KINIT = QStringLiteral("/usr/bin/kinit");
const QString KDESTROY = QStringLiteral("/usr/bin/kdestroy");
const QString KLIST = QStringLiteral("/usr/bin/klist");

void require_tool(const QString &program)
{
    if (!QFile::exists(program)) {
        throw std::runtime_error(
            (program + QStringLiteral(" is missing (Debian: krb5-kdc, krb5-admin-server, "
                                      "krb5-user; ./dev installs them)"))
                .toStdString());
    }
}

} // namespace

KerberosRealm::KerberosRealm()
{
    // Checked before anything is created, so a missing package is reported by name and not as a
    // failed start halfway through.
    for (const QString &tool : {KDB5_UTIL, KADMIN_LOCAL, KRB5KDC, KINIT, KDESTROY, KLIST}) {
        require_tool(tool);
    }
    if (!folder.isValid()) {
        throw std::runtime_error("could not create the Kerberos realm's temporary folder");
    }
    // Must come before the files are written: the number goes into both of them, and start_kdc()
    // uses it again on every restart.
    port = fixture_tools::free_loopback_port();
    krb5_conf_path = path(QStringLiteral("krb5.conf"));
    kdc_conf_path = path(QStringLiteral("kdc.conf"));
    service_keytab_path = path(QStringLiteral("http.keytab"));
    user_keytab_path = path(QStringLiteral("user.keytab"));
    cache_path = path(QStringLiteral("ccache"));
    const QString realm = name();
    const QString kdc_address = QStringLiteral("127.0.0.1:%1").arg(port);

    // Loopback only: no DNS for the KDC, the realm or host names, and short
    // names such as "localhost" stay as they are.
    fixture_tools::write_file(
        krb5_conf_path,
        QStringLiteral("[libdefaults]\n"
                       "    default_realm = %1\n"
                       "    dns_lookup_kdc = false\n"
                       "    dns_lookup_realm = false\n"
                       "    dns_canonicalize_hostname = false\n"
                       "    rdns = false\n"
                       "    qualify_shortname = \"\"\n"
                       "    dns_uri_lookup = false\n"
                       "    default_ccache_name = FILE:%2\n"
                       "[realms]\n"
                       "    %1 = {\n"
                       "        kdc = %3\n"
                       "    }\n"
                       "[domain_realm]\n"
                       "    localhost = %1\n"
                       "[logging]\n"
                       "    kdc = FILE:%4\n"
                       "    default = FILE:%4\n")
            .arg(realm, cache_path, kdc_address, path(QStringLiteral("kdc.log")))
            .toUtf8(),
        0644);
    fixture_tools::write_file(
        kdc_conf_path, QStringLiteral("[kdcdefaults]\n"
                                      "    kdc_listen = %2\n"
                                      "    kdc_tcp_listen = %2\n"
                                      "[realms]\n"
                                      "    %1 = {\n"
                                      "        database_name = %3\n"
                                      "        key_stash_file = %4\n"
                                      "        acl_file = %5\n"
                                      "        kdc_listen = %2\n"
                                      "        kdc_tcp_listen = %2\n"
                                      "        max_life = 1h\n"
                                      "        supported_enctypes = aes256-cts-hmac-sha1-96:normal "
                                      "aes128-cts-hmac-sha1-96:normal\n"
                                      "    }\n")
                           .arg(realm, kdc_address, path(QStringLiteral("principal")),
                                path(QStringLiteral("stash")), path(QStringLiteral("kadm5.acl")))
                           .toUtf8());
    // Grants nobody any rights. kadmin.local does not need them, as it opens the database
    // directly.
    fixture_tools::write_file(path(QStringLiteral("kadm5.acl")), QByteArray());

    // Reads the path members, so those must be set by now.
    const QProcessEnvironment environment = tool_environment();
    // The master password only guards this folder's database; nobody needs it again.
    fixture_tools::run(KDB5_UTIL,
                       {QStringLiteral("create"), QStringLiteral("-s"), QStringLiteral("-r"), realm,
                        QStringLiteral("-P"), fixture_tools::random_hex(32)},
                       environment);
    // A principal has to exist before ktadd can export its key. ktadd also gives it a new random
    // key by default, so running it again later would make the keytab written here outdated.
    const QString commands =
        QStringLiteral("addprinc -randkey %1\n"
                       "ktadd -k %2 %1\n"
                       "addprinc -randkey %3\n"
                       "ktadd -k %4 %3\n")
            .arg(service_principal(), service_keytab_path, user_principal(), user_keytab_path);
    // The commands arrive on standard input, one per line, and act on the database files, so no
    // KDC has to run yet.
    fixture_tools::run(KADMIN_LOCAL, {QStringLiteral("-r"), realm}, environment, commands.toUtf8());

    // The KDC must accept connections before kinit_user() can ask it for a ticket.
    start_kdc();
    kinit_user();

    // From here on, this process's GSS-API (libcurl's Negotiate) uses the realm.
    had_config = qEnvironmentVariableIsSet("KRB5_CONFIG");
    // qgetenv() returns an empty array for an unset variable as well as for an empty one, hence
    // the separate flag.
    saved_config = qgetenv("KRB5_CONFIG");
    had_cache = qEnvironmentVariableIsSet("KRB5CCNAME");
    saved_cache = qgetenv("KRB5CCNAME");
    // Changed last on purpose: when a constructor throws, the destructor does not run and could
    // not restore the variables. Any step that can fail belongs above.
    qputenv("KRB5_CONFIG", QFile::encodeName(krb5_conf_path));
    qputenv("KRB5CCNAME", "FILE:" + QFile::encodeName(cache_path));
}

void KerberosRealm::start_kdc()
{
    const QString kdc_address = QStringLiteral("127.0.0.1:%1").arg(port);
    kdc.setProcessEnvironment(tool_environment());
    kdc.setProcessChannelMode(QProcess::MergedChannels);
    kdc.setStandardOutputFile(path(QStringLiteral("krb5kdc.out")));
    // -n keeps krb5kdc in the foreground. Otherwise it would detach, the process started here
    // would exit, and wait_until_listening() would take the KDC for dead.
    kdc.start(KRB5KDC, {QStringLiteral("-n"), QStringLiteral("-r"), name()});
    if (!kdc.waitForStarted(10000) || !fixture_tools::wait_until_listening(port, kdc, 10s)) {
        fixture_tools::stop(kdc);
        // Quotes both the program's output and its log, since the reason may be in either.
        throw std::runtime_error(
            ("the KDC (krb5kdc) did not start on " + kdc_address + ": " +
             QString::fromLocal8Bit(fixture_tools::read_file(path(QStringLiteral("krb5kdc.out")))) +
             kdc_log())
                .toStdString());
    }
}

void KerberosRealm::hold_kdc_silent()
{
    // The KDC has to release the port before SilentPort can bind the same number. If that bind
    // throws, the KDC stays stopped.
    fixture_tools::stop(kdc);
    silence = std::make_unique<fixture_tools::SilentPort>(port);
}

bool KerberosRealm::silent_kdc_was_asked() const
{
    // False while no port is held; restart_kdc() discards the SilentPort and with it any record of
    // who asked.
    return silence && silence->was_asked();
}

void KerberosRealm::restart_kdc()
{
    // The reverse order of hold_kdc_silent(): both silent sockets must close before krb5kdc can
    // bind. Call it only after the KDC was stopped, since one QProcess runs a single program at a
    // time.
    silence.reset();
    start_kdc();
}

KerberosRealm::~KerberosRealm()
{
    if (had_config) {
        qputenv("KRB5_CONFIG", saved_config);
    } else {
        // An empty KRB5_CONFIG is not the same as none, so a variable that was unset before is
        // removed.
        qunsetenv("KRB5_CONFIG");
    }
    if (had_cache) {
        qputenv("KRB5CCNAME", saved_cache);
    } else {
        qunsetenv("KRB5CCNAME");
    }
    silence.reset();
    // The KDC ends before the folder member's own destructor deletes the database and log it uses.
    fixture_tools::stop(kdc);
}

QString KerberosRealm::service_principal() const
{
    return QString::fromLatin1(SERVICE) + QLatin1Char('@') + name();
}

QString KerberosRealm::user_principal() const
{
    return QString::fromLatin1(USER) + QLatin1Char('@') + name();
}

void KerberosRealm::kinit_user() const
{
    try {
        fixture_tools::run(
            KINIT, {QStringLiteral("-k"), QStringLiteral("-t"), user_keytab_path, user_principal()},
            tool_environment());
    } catch (const std::runtime_error &error) {
        // The KDC's log adds its side of a refused request, which kinit's message alone may not
        // explain.
        throw std::runtime_error(std::string(error.what()) + "\n" + kdc_log().toStdString());
    }
}

void KerberosRealm::kdestroy() const
{
    fixture_tools::run(KDESTROY, {}, tool_environment());
}

QString KerberosRealm::tickets() const
{
    try {
        return QString::fromLocal8Bit(fixture_tools::run(KLIST, {}, tool_environment()));
    } catch (const std::runtime_error &error) {
        // klist exits with an error when there is no cache. run() puts its output in the
        // exception, so that text becomes the result and a failure message can be built without a
        // second throw.
        return QString::fromLocal8Bit(error.what());
    }
}

QString KerberosRealm::kdc_log() const
{
    return QString::fromLocal8Bit(fixture_tools::read_file(path(QStringLiteral("kdc.log"))));
}

QString KerberosRealm::path(const QString &name) const
{
    return folder.filePath(name);
}

QProcessEnvironment KerberosRealm::tool_environment() const
{
    // Starts from the inherited environment and overrides the Kerberos settings, so the tools
    // reach this realm whatever KRB5_CONFIG and KRB5CCNAME say in this process.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KRB5_CONFIG"), krb5_conf_path);
    environment.insert(QStringLiteral("KRB5_KDC_PROFILE"), kdc_conf_path);
    environment.insert(QStringLiteral("KRB5CCNAME"), QStringLiteral("FILE:") + cache_path);
    // No replay cache outside the folder.
    environment.insert(QStringLiteral("KRB5RCACHEDIR"), folder.path());
    // Inherited keytab names could point the tools at files outside the realm.
    environment.remove(QStringLiteral("KRB5_KTNAME"));
    environment.remove(QStringLiteral("KRB5_CLIENT_KTNAME"));
    return environment;
}
