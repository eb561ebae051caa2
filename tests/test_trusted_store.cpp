// The system's trust store, seen from a client with and without built-in
// authorities. The test gives itself private user and mount namespaces (as
// `unshare -Urm` does) and a tmpfs over the folder of libcurl's default
// bundle, so it runs the same for root and for a normal user and can take
// the system's bundle away, or put one of its own in its place, without
// touching the machine's. Only a kernel that forbids such namespaces makes
// it skip.
#include "certificates.h"
#include "https_server.h"
#include "private_namespaces.h"
#include "service_protocol.h"
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QtTest>

#include <curl/curl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

QString kernel_refusal; // set when the kernel allows no private namespaces
QString setup_failure;  // set when they exist but could not be set up
QString system_bundle;  // libcurl's default bundle, hidden under a tmpfs
bool system_folder_exists = false;

struct EasyDeleter
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

// Must run before any thread exists: a threaded process can't unshare.
void hide_system_store()
{
    {
        const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        char *file = nullptr;
        if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file) {
            system_bundle = QString::fromLocal8Bit(file);
        }
    }
    if (system_bundle.isEmpty()) {
        setup_failure = QStringLiteral("libcurl names no default bundle");
        return;
    }
    const PrivateNamespaces entered = enter_private_namespaces(CLONE_NEWNS);
    kernel_refusal = entered.kernel_refusal;
    setup_failure = entered.setup_failure;
    if (!kernel_refusal.isEmpty() || !setup_failure.isEmpty()) {
        return;
    }
    // The bundle's folder (on Debian /etc/ssl/certs, also libcurl's default
    // CA folder): a system without ca-certificates has none, which is
    // already a system without a bundle.
    const QByteArray folder = QFile::encodeName(QFileInfo(system_bundle).absolutePath());
    system_folder_exists = QFileInfo(QString::fromLocal8Bit(folder)).isDir();
    if (!system_folder_exists) {
        return;
    }
    // Private first, so that nothing below reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        setup_failure = with_errno("cannot mount a tmpfs over the system's bundle");
    }
}

// What the system's bundle holds for the next request: nothing (no file), or
// the given authority.
void set_system_bundle(const std::string &authority_pem)
{
    QFile::remove(system_bundle);
    if (authority_pem.empty()) {
        return;
    }
    QFile file(system_bundle);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(authority_pem.data(), static_cast<qint64>(authority_pem.size())),
             static_cast<qint64>(authority_pem.size()));
}

enum class Authority
{
    None,
    Servers, // the CA that signed the loopback service's certificate
    Other,   // a CA that signed nothing the test serves
};

} // namespace

Q_DECLARE_METATYPE(Authority)

class TestTrustedStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<CertificateAuthority> other;
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    std::string pem_of(Authority authority) const
    {
        switch (authority) {
        case Authority::None:
            return {};
        case Authority::Servers:
            return pki->authority().own().certificate_pem;
        case Authority::Other:
            return other->own().certificate_pem;
        }
        return {};
    }

    std::unique_ptr<LoopbackHttpsServer> start_server() const
    {
        LoopbackHttpsServer::Options options;
        options.certificate_file = pki->loopback().certificate_file;
        options.key_file = pki->loopback().key_file;
        return std::make_unique<LoopbackHttpsServer>(options);
    }

private slots:
    void initTestCase()
    {
        if (!kernel_refusal.isEmpty()) {
            QSKIP(qPrintable(kernel_refusal));
        }
        QVERIFY2(setup_failure.isEmpty(), qPrintable(setup_failure));
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
        other = std::make_unique<CertificateAuthority>("Other CA");
        qInfo("system bundle: %s%s", qPrintable(system_bundle),
              system_folder_exists ? " (hidden under a tmpfs)" : " (its folder is missing)");
    }

    void cleanup()
    {
        qunsetenv("https_proxy");
        if (system_folder_exists) {
            QFile::remove(system_bundle);
        }
    }

    void cleanupTestCase()
    {
        other.reset();
        pki.reset();
    }

    // Built-in authorities are all a client built with them trusts: it needs
    // no system bundle, and one that is there changes nothing.
    void built_in_authorities_data()
    {
        QTest::addColumn<Authority>("built_in");
        QTest::addColumn<Authority>("system");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("no system bundle") << Authority::Servers << Authority::None << true;
        QTest::newRow("system bundle of another CA")
            << Authority::Servers << Authority::Other << true;
        QTest::newRow("only the system bundle trusts the server")
            << Authority::Other << Authority::Servers << false;
    }

    void built_in_authorities()
    {
        QFETCH(Authority, built_in);
        QFETCH(Authority, system);
        QFETCH(bool, accepted);
        if (system != Authority::None && !system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(system));
        auto server = start_server();
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(built_in))});

        for (int i = 0; i < 2; ++i) {
            const RequestOutcome outcome = service.ping(client_id);
            QVERIFY2(outcome.is_accepted() == accepted, qPrintable(outcome.description()));
            if (!accepted) {
                QVERIFY(!outcome.has_status());
                QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
            }
        }
    }

    // Without built-in authorities the system's bundle is the store: without
    // one, every request fails with one line that says which file is missing.
    void system_bundle_only_data()
    {
        QTest::addColumn<Authority>("system");
        QTest::newRow("no system bundle") << Authority::None;
        QTest::newRow("system bundle with the server's CA") << Authority::Servers;
    }

    void system_bundle_only()
    {
        QFETCH(Authority, system);
        if (system != Authority::None && !system_folder_exists) {
            QSKIP("no folder for the system's bundle to put one in");
        }
        set_system_bundle(pem_of(system));
        auto server = start_server();
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString()});

        const RequestOutcome outcome = service.ping(client_id);
        if (system == Authority::Servers) {
            QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
            return;
        }
        qInfo("%s", qPrintable(outcome.description()));
        QVERIFY(!outcome.has_status());
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        QVERIFY2(outcome.description().contains(system_bundle), qPrintable(outcome.description()));
        QVERIFY(server->requests().empty());
    }

    // An HTTPS proxy belongs to the network and is verified against the
    // system's store even in a client with built-in authorities: without a
    // bundle, the request fails with one line that names the missing file
    // and not the proxy's password.
    void https_proxy_without_system_bundle()
    {
        const QString password = QStringLiteral("proxy-secret-%1").arg(::getpid());
        auto proxy = start_server(); // speaks TLS: it is never asked to tunnel
        auto server = start_server();
        const QString proxy_url =
            QStringLiteral("https://alice:%1@127.0.0.1:%2").arg(password).arg(proxy->port());
        qputenv("https_proxy", proxy_url.toUtf8());
        ServiceProtocol service({QString::fromStdString(server->base_url()), QString(),
                                 QByteArray::fromStdString(pem_of(Authority::Servers))});

        const RequestOutcome outcome = service.ping(client_id);
        qInfo("%s", qPrintable(outcome.description()));
        QVERIFY(!outcome.has_status());
        QVERIFY(!outcome.description().isEmpty());
        QVERIFY(!outcome.description().contains(QLatin1Char('\n')));
        QVERIFY2(outcome.description().contains(system_bundle), qPrintable(outcome.description()));
        QVERIFY(!outcome.description().contains(password));
        QCOMPARE(server->accepted_connections(), 0);
        QVERIFY(proxy->requests().empty());
    }
};

int main(int argc, char *argv[])
{
    hide_system_store();
    QCoreApplication app(argc, argv);
    TestTrustedStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_trusted_store.moc"
