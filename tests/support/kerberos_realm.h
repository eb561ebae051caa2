#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace fixture_tools {
class SilentPort;
}

// A throwaway Kerberos realm on loopback: its own krb5.conf and kdc.conf, a
// database with a random master password, a service principal for a proxy
// (HTTP/localhost) and a user principal, each with a keytab, and a KDC on a
// free port of 127.0.0.1. Nothing is looked up in DNS.
//
// The constructor gets the user a ticket (kinit with the user's keytab, no
// password) into a private credential cache, and points this process at the
// realm through KRB5_CONFIG and KRB5CCNAME, so that libcurl's GSS-API uses
// it; the destructor restores both variables, stops the KDC and removes the
// folder. Throws std::runtime_error, naming the part that failed, when the
// realm can't be set up.
class KerberosRealm
{
public:
    static constexpr const char *NAME = "VELTRANE.TEST";
    static constexpr const char *SERVICE = "HTTP/localhost";
    static constexpr const char *USER = "alice";

    KerberosRealm();
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm &) = delete;
    KerberosRealm &operator=(const KerberosRealm &) = delete;

    QString name() const { return QString::fromLatin1(NAME); }
    // "HTTP/localhost@VELTRANE.TEST": what a proxy on "localhost" accepts.
    QString service_principal() const;
    QString user_principal() const;
    const QString &krb5_conf() const { return krb5_conf_path; }
    const QString &service_keytab() const { return service_keytab_path; }
    const QString &credential_cache() const { return cache_path; }
    int kdc_port() const { return port; }

    // The user's ticket again, e.g. after the cache was emptied.
    void kinit_user() const;
    // Empties the user's credential cache.
    void kdestroy() const;
    // Stops the KDC and holds its port silent: bound for UDP and TCP, never
    // answering, as a KDC behind a network that drops everything.
    void hold_kdc_silent();
    // Whether anybody asked the silent KDC since then.
    bool silent_kdc_was_asked() const;
    // The KDC answers again.
    void restart_kdc();
    // klist's view of the credential cache, or its complaint, for failure messages.
    QString tickets() const;
    QString kdc_log() const;

private:
    QString path(const QString &name) const;
    void start_kdc();
    QProcessEnvironment tool_environment() const;

    QTemporaryDir folder;
    int port = 0;
    QString krb5_conf_path;
    QString kdc_conf_path;
    QString service_keytab_path;
    QString user_keytab_path;
    QString cache_path;
    QProcess kdc;
    QByteArray saved_config;
    QByteArray saved_cache;
    bool had_config = false;
    bool had_cache = false;
    std::unique_ptr<fixture_tools::SilentPort> silence;
};
