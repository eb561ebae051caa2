#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The build refuses a service URL or CA file that can't work, before anything is compiled.
class TestConfig : public QObject
{
    Q_OBJECT

private:
    static QProcess::ExitStatus run_cmake(const QStringList &arguments, const QString &folder,
                                          int *exit_code, QString *output)
    {
        QProcess cmake;
        cmake.setWorkingDirectory(folder);
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(CMAKE_COMMAND_PATH), arguments);
        const bool finished = cmake.waitForFinished(60000);
        *exit_code = finished ? cmake.exitCode() : -1;
        *output = QString::fromUtf8(cmake.readAll());
        return cmake.exitStatus();
    }

    static QString url_rule_script()
    {
        return QStringLiteral(PROJECT_SOURCE_PATH "/cmake/check_server_url.cmake");
    }

private slots:
    void server_url_rule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("host") << "https://api.veltrane.example" << true;
        QTest::newRow("host and port") << "https://api.veltrane.example:8443" << true;
        QTest::newRow("IPv4 and port") << "https://127.0.0.1:8443" << true;
        QTest::newRow("IPv6 and port") << "https://[::1]:8443" << true;
        QTest::newRow("single label") << "https://localhost" << true;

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
            << QStringLiteral("VELTRANE_CA_BUNDLE");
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
        QVERIFY2(output.contains(message), qPrintable(output));
    }

    void configure_accepts_and_reports()
    {
        QTemporaryDir build;
        QVERIFY(build.isValid());
        QFile ca(build.filePath(QStringLiteral("ca.pem")));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.close();

        int exit_code = 0;
        QString output;
        run_cmake({QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH), QStringLiteral("-B"),
                   build.path(), QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                   QStringLiteral("-DVELTRANE_SERVER_URL=https://127.0.0.1:8443"),
                   QStringLiteral("-DVELTRANE_CA_BUNDLE=ca.pem")},
                  build.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("https://127.0.0.1:8443")), qPrintable(output));

        // A relative CA path is stored as an absolute one.
        QFile cache(build.filePath(QStringLiteral("CMakeCache.txt")));
        QVERIFY(cache.open(QIODevice::ReadOnly));
        const QString expected =
            QStringLiteral("VELTRANE_CA_BUNDLE:FILEPATH=") + QFileInfo(ca).canonicalFilePath();
        QVERIFY2(QString::fromUtf8(cache.readAll()).contains(expected), qPrintable(expected));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
