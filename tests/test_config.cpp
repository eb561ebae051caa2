#include "certificates.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The build refuses a service URL or CA file that can't work, before anything is compiled.
class TestConfig : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> files; // CA files the configure rows name
    QByteArray certificate_pem;           // a real authority's certificate

    // Writes `content` to a file of that name in `folder`; gives its path.
    static QString write_file(const QString &folder, const QString &name, const QByteArray &content)
    {
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return QString();
        }
        return file.fileName();
    }

    static QProcess::ExitStatus run_cmake(const QStringList &arguments, const QString &folder,
                                          int *exit_code, QString *output)
    {
        QProcess cmake;
        cmake.setWorkingDirectory(folder);
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(CMAKE_COMMAND_PATH), arguments);
        const bool finished = cmake.waitForFinished(180000);
        *exit_code = finished ? cmake.exitCode() : -1;
        *output = QString::fromUtf8(cmake.readAll());
        return cmake.exitStatus();
    }

    static QString url_rule_script()
    {
        return QStringLiteral(PROJECT_SOURCE_PATH "/cmake/check_server_url.cmake");
    }

private slots:
    void initTestCase()
    {
        files = std::make_unique<QTemporaryDir>();
        QVERIFY(files->isValid());
        const CertificateAuthority authority("Configure Test CA");
        certificate_pem = QByteArray::fromStdString(authority.own().certificate_pem);
    }

    void cleanupTestCase() { files.reset(); }

    void server_url_rule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("host") << "https://api.veltrane.example" << true;
        QTest::newRow("host and port") << "https://api.veltrane.example:8443" << true;
        QTest::newRow("IPv4 and port") << "https://127.0.0.1:8443" << true;
        QTest::newRow("IPv6 and port") << "https://[::1]:8443" << true;
        QTest::newRow("single label") << "https://localhost" << true;
        QTest::newRow("fully qualified") << "https://localhost." << true;
        QTest::newRow("hyphen inside a label") << "https://api-1.veltrane.example" << true;
        QTest::newRow("63-character label") << "https://" + QString(63, 'a') + ".example" << true;
        QTest::newRow("IPv6 full") << "https://[2001:db8:0:0:0:0:0:1]" << true;
        QTest::newRow("IPv6 compressed") << "https://[2001:db8::1]:443" << true;
        QTest::newRow("IPv6 with IPv4 tail") << "https://[::ffff:127.0.0.1]" << true;

        QTest::newRow("empty") << "" << false;
        QTest::newRow("plain http") << "http://api.veltrane.example" << false;
        QTest::newRow("upper-case scheme") << "HTTPS://api.veltrane.example" << false;
        QTest::newRow("no scheme") << "api.veltrane.example" << false;
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("port only") << "https://:8443" << false;
        QTest::newRow("trailing slash") << "https://api.veltrane.example/" << false;
        QTest::newRow("path") << "https://api.veltrane.example/service" << false;
        QTest::newRow("query") << "https://api.veltrane.example?x=1" << false;
        QTest::newRow("fragment") << "https://api.veltrane.example#top" << false;
        QTest::newRow("user info") << "https://user:secret@api.veltrane.example" << false;
        QTest::newRow("space") << "https://api veltrane.example" << false;
        QTest::newRow("quote") << "https://api\".example" << false;
        QTest::newRow("empty port") << "https://api.veltrane.example:" << false;
        QTest::newRow("port zero") << "https://api.veltrane.example:0" << false;
        QTest::newRow("port too large") << "https://api.veltrane.example:65536" << false;
        QTest::newRow("empty IPv6") << "https://[]:8443" << false;
        QTest::newRow("IPv6 colon only") << "https://[:]" << false;
        QTest::newRow("IPv6 two gaps") << "https://[1::2::3]" << false;
        QTest::newRow("IPv6 nine groups") << "https://[1:2:3:4:5:6:7:8:9]" << false;
        QTest::newRow("IPv6 five digits") << "https://[12345::1]" << false;
        QTest::newRow("IPv6 zone") << "https://[fe80::1%25eth0]" << false;
        QTest::newRow("empty label") << "https://a..b" << false;
        QTest::newRow("two trailing dots") << "https://localhost.." << false;
        QTest::newRow("leading hyphen") << "https://-a.example" << false;
        QTest::newRow("trailing hyphen") << "https://a-.example" << false;
        QTest::newRow("underscore") << "https://a_b.example" << false;
        QTest::newRow("64-character label") << "https://" + QString(64, 'a') + ".example" << false;
        QTest::newRow("IPv4 part over 255") << "https://999.1.1.1" << false;
        QTest::newRow("IPv4 five parts") << "https://1.2.3.4.5" << false;
        QTest::newRow("IPv4 three parts") << "https://1.2.3" << false;
        QTest::newRow("IPv4 leading zero") << "https://127.0.0.01" << false;
    }

    void server_url_rule()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);

        int exit_code = 0;
        QString output;
        QCOMPARE(
            run_cmake({QStringLiteral("-DURL=") + url, QStringLiteral("-P"), url_rule_script()},
                      QDir::tempPath(), &exit_code, &output),
            QProcess::NormalExit);
        QVERIFY2((exit_code == 0) == accepted, qPrintable(output));
        if (!accepted) {
            QVERIFY2(output.contains(QStringLiteral("VELTRANE_SERVER_URL")), qPrintable(output));
        }
    }

    // The configure step itself applies the rule, and checks the CA file.
    void configure_rejects_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");

        QTest::newRow("trailing slash")
            << QStringList{QStringLiteral("-DVELTRANE_SERVER_URL=https://a.example/")}
            << QStringLiteral("VELTRANE_SERVER_URL");
        QTest::newRow("missing CA file")
            << QStringList{QStringLiteral("-DVELTRANE_CA_BUNDLE=/nonexistent/ca.pem")}
            << QStringLiteral("is not an existing file");
        QTest::newRow("line break in the CA path")
            << QStringList{QStringLiteral("-DVELTRANE_CA_BUNDLE=/tmp/two\nlines.pem")}
            << QStringLiteral("contains a line break");
        QTest::newRow("backslash in the CA path")
            << QStringList{QStringLiteral("-DVELTRANE_CA_BUNDLE=/tmp/back\\slash.pem")}
            << QStringLiteral("contains a line break");
        QTest::newRow("Qt 4") << QStringList{QStringLiteral("-DVELTRANE_QT_MAJOR_VERSION=4")}
                              << QStringLiteral("must be 5 or 6");

        // A CA file that would leave the client trusting nothing.
        const struct
        {
            const char *name;
            QByteArray content;
            const char *message;
        } ca_files[] = {
            {"empty CA file", QByteArray(), "holds no PEM certificate"},
            {"CA file of garbage", QByteArray("<html><body>502 Bad Gateway</body></html>\n"),
             "holds no PEM certificate"},
            {"CA file with a private key only",
             QByteArray("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n"
                        "-----END PRIVATE KEY-----\n"),
             "holds no PEM certificate"},
            {"CA file with a malformed certificate",
             certificate_pem + "-----BEGIN CERTIFICATE-----\n?\?/\n-----END CERTIFICATE-----\n",
             "holds 1 malformed PEM certificate"},
            {"CA file cut short", certificate_pem.left(certificate_pem.size() / 2),
             "holds 1 malformed PEM certificate"},
        };
        for (const auto &file : ca_files) {
            const QString path = write_file(
                files->path(),
                QString::fromLatin1(file.name).replace(QLatin1Char(' '), QLatin1Char('-')),
                file.content);
            QTest::newRow(file.name) << QStringList{QStringLiteral("-DVELTRANE_CA_BUNDLE=") + path}
                                     << QString::fromLatin1(file.message);
        }
    }

    void configure_rejects()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);

        QTemporaryDir build;
        QVERIFY(build.isValid());
        int exit_code = 0;
        QString output;
        run_cmake(QStringList{QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH),
                              QStringLiteral("-B"), build.path()} +
                      options,
                  build.path(), &exit_code, &output);
        QVERIFY2(exit_code != 0, qPrintable(output));
        // CMake wraps its messages at any space.
        QVERIFY2(output.simplified().contains(message), qPrintable(output));
    }

    // However it is passed, a relative CA path means a file in the build
    // folder, wherever cmake was started from.
    void relative_ca_path_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("untyped") << QStringLiteral("-DVELTRANE_CA_BUNDLE=ca.pem");
        QTest::newRow("FILEPATH") << QStringLiteral("-DVELTRANE_CA_BUNDLE:FILEPATH=ca.pem");
        QTest::newRow("STRING") << QStringLiteral("-DVELTRANE_CA_BUNDLE:STRING=ca.pem");
    }

    void relative_ca_path()
    {
        QFETCH(QString, option);
        QTemporaryDir build;
        QTemporaryDir elsewhere; // the working folder, with no ca.pem in it
        QVERIFY(build.isValid() && elsewhere.isValid());
        QFile ca(write_file(build.path(), QStringLiteral("ca.pem"), certificate_pem));
        QVERIFY(ca.exists());

        int exit_code = 0;
        QString output;
        run_cmake({QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH), QStringLiteral("-B"),
                   build.path(), QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                   QStringLiteral(QT_MAJOR_VERSION_OPTION),
                   QStringLiteral("-DVELTRANE_SERVER_URL=https://127.0.0.1:8443"), option},
                  elsewhere.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("https://127.0.0.1:8443")), qPrintable(output));

        // Stored as an absolute path, so a later run resolves nothing again.
        QFile cache(build.filePath(QStringLiteral("CMakeCache.txt")));
        QVERIFY(cache.open(QIODevice::ReadOnly));
        const QString stored = QStringLiteral("=") + QFileInfo(ca).canonicalFilePath() + '\n';
        const QString text = QString::fromUtf8(cache.readAll());
        QVERIFY2(text.contains(QStringLiteral("VELTRANE_CA_BUNDLE:") + QStringLiteral("STRING") +
                               stored) ||
                     text.contains(QStringLiteral("VELTRANE_CA_BUNDLE:FILEPATH") + stored),
                 qPrintable(stored));
    }

    // The authorities are built in as bytes, so no character of their file's
    // path can break the build; the compiler sees none of it. The file is read
    // again when it changes, and then it must still hold a certificate.
    void ca_file_built_in()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString odd = root.filePath(QStringLiteral("odd ?\?/ \"quoted\" $HOME 'x'"));
        QVERIFY(QDir().mkpath(odd));
        QFile ca(write_file(odd, QStringLiteral("ca.pem"), certificate_pem));
        QVERIFY(ca.exists());
        const QString build = root.filePath(QStringLiteral("build"));

        int exit_code = 0;
        QString output;
        run_cmake({QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH), QStringLiteral("-B"),
                   build, QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_DEVSERVICE=OFF"),
                   QStringLiteral(QT_MAJOR_VERSION_OPTION),
                   QStringLiteral("-DVELTRANE_CA_BUNDLE=") + ca.fileName()},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));
        run_cmake({QStringLiteral("--build"), build, QStringLiteral("--target"),
                   QStringLiteral("veltrane_core")},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));

        // Emptied after configuring, as a failed download would leave it.
        QVERIFY(ca.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ca.close();
        run_cmake({QStringLiteral("--build"), build, QStringLiteral("--target"),
                   QStringLiteral("veltrane_core")},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code != 0, qPrintable(output));
        QVERIFY2(output.simplified().contains(QStringLiteral("holds no PEM certificate")),
                 qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
