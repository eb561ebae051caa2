#include "certificates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

    // A configure step that names no generator gets this build's: cmake's
    // own default wants make, which nothing here installs.
    static QStringList with_generator(QStringList arguments)
    {
        if (arguments.contains(QStringLiteral("-S")) && !arguments.contains(QStringLiteral("-G"))) {
            arguments << QStringLiteral("-G") << QStringLiteral(CMAKE_GENERATOR_NAME);
        }
        return arguments;
    }

    static QProcess::ExitStatus run_cmake(const QStringList &arguments, const QString &folder,
                                          int *exit_code, QString *output)
    {
        QProcess cmake;
        cmake.setWorkingDirectory(folder);
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(CMAKE_COMMAND_PATH), with_generator(arguments));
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
        QTest::newRow("IPv4 trailing dot") << "https://127.0.0.1." << false;
        // CMake splits values at ";", so each part would pass on its own.
        QTest::newRow("semicolon in a name") << "https://exa;mple.com" << false;
        QTest::newRow("semicolon between labels") << "https://a;b" << false;
        QTest::newRow("semicolon in IPv6") << "https://[::1;2]" << false;
        QTest::newRow("semicolon in the port") << "https://a.example:84;43" << false;
        // libcurl and inet_aton read these as 127.0.0.1, not as names.
        QTest::newRow("IPv4 as one hex number") << "https://0x7f000001" << false;
        QTest::newRow("IPv4 as one decimal number") << "https://2130706433" << false;
        QTest::newRow("IPv4 in two parts") << "https://0x7f.1" << false;
        QTest::newRow("IPv4 in three parts") << "https://127.0.1" << false;
        QTest::newRow("IPv4 hex last part") << "https://1.2.3.0x4" << false;
        QTest::newRow("IPv4 hex first part") << "https://0x7f.0.0.1" << false;
        QTest::newRow("IPv4 upper-case hex") << "https://0X7F.0.0.1" << false;
        QTest::newRow("IPv4 octal part") << "https://0177.0.0.1" << false;
        QTest::newRow("hex prefix alone") << "https://0x" << false;
        QTest::newRow("name ending in a number") << "https://api.example.123" << false;
        QTest::newRow("name ending in hex") << "https://api.example.0x1f" << false;
        QTest::newRow("number in an inner label") << "https://api.0x7f.example" << true;
        QTest::newRow("digits first in the last label") << "https://api.example.1st" << true;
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

    // A fortification level set in CXXFLAGS stands, and the project adds its
    // own only where none was given: two definitions break the -Werror build.
    void fortify_level_data()
    {
        QTest::addColumn<QString>("cxx_flags");
        QTest::addColumn<QString>("level");
        QTest::newRow("none given") << QStringLiteral("-O2") << QStringLiteral("2");
        QTest::newRow("level 3 given")
            << QStringLiteral("-O2 -D_FORTIFY_SOURCE=3") << QStringLiteral("3");
    }

    void fortify_level()
    {
        QFETCH(QString, cxx_flags);
        QFETCH(QString, level);
        QTemporaryDir build;
        QVERIFY(build.isValid());
        const auto cmake = [&build, &cxx_flags](const QStringList &arguments, QString *output) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("CXXFLAGS"), cxx_flags);
            process.setProcessEnvironment(environment);
            process.setWorkingDirectory(build.path());
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral(CMAKE_COMMAND_PATH), arguments);
            const bool finished = process.waitForFinished(180000);
            *output = QString::fromUtf8(process.readAll());
            return finished && process.exitStatus() == QProcess::NormalExit &&
                   process.exitCode() == 0;
        };
        QString output;
        QVERIFY2(
            cmake({QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH), QStringLiteral("-B"),
                   build.path(), QStringLiteral("-G"), QStringLiteral("Ninja"),
                   QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                   QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_DEVSERVICE=OFF"),
                   QStringLiteral("-DVELTRANE_WERROR=ON"), QStringLiteral(QT_MAJOR_VERSION_OPTION)},
                  &output),
            qPrintable(output));

        // Every compile command of the program defines the level once.
        QFile commands(build.filePath(QStringLiteral("compile_commands.json")));
        QVERIFY(commands.open(QIODevice::ReadOnly));
        const QJsonArray entries = QJsonDocument::fromJson(commands.readAll()).array();
        const QRegularExpression definition(QStringLiteral("-D_FORTIFY_SOURCE=(\\d)"));
        QString main_command;
        int program_sources = 0;
        for (const QJsonValue &entry : entries) {
            const QString file = entry[QStringLiteral("file")].toString();
            if (!file.startsWith(QStringLiteral(PROJECT_SOURCE_PATH "/src/"))) {
                continue;
            }
            ++program_sources;
            const QString command = entry[QStringLiteral("command")].toString();
            QStringList levels;
            for (auto match = definition.globalMatch(command); match.hasNext();) {
                levels << match.next().captured(1);
            }
            QVERIFY2(levels == QStringList{level}, qPrintable(command));
            if (file.endsWith(QStringLiteral("/main.cpp"))) {
                main_command = command;
            }
        }
        QVERIFY(program_sources > 0);

        // And the compiler agrees where a level was given: the program's
        // smallest source compiles with the build's own command, -Werror included.
        QVERIFY(!main_command.isEmpty());
        if (!cxx_flags.contains(QStringLiteral("_FORTIFY_SOURCE"))) {
            return; // the project's own level alone: nothing to collide with
        }
        QProcess compiler;
        compiler.setWorkingDirectory(build.path());
        compiler.setProcessChannelMode(QProcess::MergedChannels);
        compiler.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), main_command});
        QVERIFY(compiler.waitForFinished(180000));
        QVERIFY2(compiler.exitStatus() == QProcess::NormalExit && compiler.exitCode() == 0,
                 compiler.readAll().constData());
    }

    // The program's own sources warn in every build, and a warning stops the
    // build only when asked (dev and CI): a distribution's plain build with a
    // newer compiler or Qt goes on.
    void warnings_as_errors_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("errors");
        QTest::newRow("plain build") << QStringList() << false;
        QTest::newRow("asked off") << QStringList{QStringLiteral("-DVELTRANE_WERROR=OFF")} << false;
        QTest::newRow("asked on") << QStringList{QStringLiteral("-DVELTRANE_WERROR=ON")} << true;
    }

    void warnings_as_errors()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, errors);
        QTemporaryDir build;
        QVERIFY(build.isValid());
        int exit_code = 0;
        QString output;
        run_cmake(QStringList{QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH),
                              QStringLiteral("-B"), build.path(),
                              QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                              QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                              QStringLiteral("-DVELTRANE_BUILD_DEVSERVICE=OFF"),
                              QStringLiteral(QT_MAJOR_VERSION_OPTION)} +
                      options,
                  build.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));

        QFile commands(build.filePath(QStringLiteral("compile_commands.json")));
        QVERIFY(commands.open(QIODevice::ReadOnly));
        const QJsonArray entries = QJsonDocument::fromJson(commands.readAll()).array();
        // -Werror=format-security is the distribution's hardening, not this.
        const QRegularExpression all_errors(QStringLiteral("(^|\\s)-Werror(\\s|$)"));
        const QRegularExpression warnings(QStringLiteral("(^|\\s)-Wall(\\s|$)"));
        int program_sources = 0;
        for (const QJsonValue &entry : entries) {
            if (!entry[QStringLiteral("file")].toString().startsWith(
                    QStringLiteral(PROJECT_SOURCE_PATH "/src/"))) {
                continue;
            }
            ++program_sources;
            const QString command = entry[QStringLiteral("command")].toString();
            QVERIFY2(command.contains(warnings), qPrintable(command));
            QVERIFY2(command.contains(all_errors) == errors, qPrintable(command));
        }
        QVERIFY(program_sources > 0);
    }

    // A version bump fails configure until the changelog's top entry is for it.
    void changelog_version_data()
    {
        QTest::addColumn<QByteArray>("changelog");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("accepted");
        const QByteArray entry_100 =
            "veltrane-client (1.0.0) unstable; urgency=medium\n\n"
            "  * First release.\n\n"
            " -- Dev <dev@veltrane.example>  Tue, 15 Dec 2026 12:00:00 +0000\n";
        const QByteArray entry_101 =
            "veltrane-client (1.0.1) unstable; urgency=medium\n\n"
            "  * A fix.\n\n"
            " -- Dev <dev@veltrane.example>  Wed, 16 Dec 2026 12:00:00 +0000\n\n";
        QTest::newRow("top entry is the version") << entry_100 << "1.0.0" << true;
        QTest::newRow("version bumped, no entry") << entry_100 << "1.0.1" << false;
        QTest::newRow("entry added on top") << entry_101 + entry_100 << "1.0.1" << true;
        QTest::newRow("entry added below") << entry_100 + "\n" + entry_101 << "1.0.1" << false;
        QTest::newRow("version is a prefix") << entry_101 << "1.0" << false;
        QTest::newRow("not a changelog") << QByteArray("1.0.0\n") << "1.0.0" << false;
        QTest::newRow("empty") << QByteArray() << "1.0.0" << false;
    }

    void changelog_version()
    {
        QFETCH(QByteArray, changelog);
        QFETCH(QString, version);
        QFETCH(bool, accepted);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile file(folder.filePath(QStringLiteral("changelog")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(changelog);
        file.close();

        int exit_code = 0;
        QString output;
        QCOMPARE(
            run_cmake({QStringLiteral("-DCHANGELOG=") + file.fileName(),
                       QStringLiteral("-DVERSION=") + version, QStringLiteral("-P"),
                       QStringLiteral(PROJECT_SOURCE_PATH "/packaging/changelog_version.cmake")},
                      folder.path(), &exit_code, &output),
            QProcess::NormalExit);
        QVERIFY2((exit_code == 0) == accepted, qPrintable(output));
        if (!accepted) {
            QVERIFY2(output.contains(QStringLiteral("changelog")), qPrintable(output));
        }
    }

    // The manual page counts the built-in authorities when the program is
    // built, so an edited PEM file is counted again, in correct English.
    void man_page_counts_authorities()
    {
        // Real certificates: the system's bundle holds well over two.
        QFile system_bundle(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
        QVERIFY(system_bundle.open(QIODevice::ReadOnly));
        const QByteArray end = "-----END CERTIFICATE-----\n";
        const QByteArray bundle = system_bundle.readAll();
        const auto first_end = bundle.indexOf(end);
        const auto second_end = bundle.indexOf(end, first_end + 1);
        QVERIFY(first_end > 0 && second_end > first_end);
        const QByteArray one = bundle.left(first_end + end.size());
        const QByteArray two = bundle.left(second_end + end.size());

        QTemporaryDir root;
        QVERIFY(root.isValid());
        QFile ca(root.filePath(QStringLiteral("authorities.pem")));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(one);
        ca.close();
        const QString build = root.filePath(QStringLiteral("build"));
        int exit_code = 0;
        QString output;
        run_cmake({QStringLiteral("-S"), QStringLiteral(PROJECT_SOURCE_PATH), QStringLiteral("-B"),
                   build, QStringLiteral("-G"), QStringLiteral("Ninja"),
                   QStringLiteral("-DVELTRANE_BUILD_TESTS=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_BENCH=OFF"),
                   QStringLiteral("-DVELTRANE_BUILD_DEVSERVICE=OFF"),
                   QStringLiteral(QT_MAJOR_VERSION_OPTION),
                   QStringLiteral("-DVELTRANE_CA_BUNDLE=") + ca.fileName()},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));

        const auto page = [&]() {
            int code = 0;
            QString log;
            run_cmake({QStringLiteral("--build"), build, QStringLiteral("--target"),
                       QStringLiteral("packaging/veltrane-client.1")},
                      root.path(), &code, &log);
            QFile file(build + QStringLiteral("/packaging/veltrane-client.1"));
            return code == 0 && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                               : log;
        };
        QString text = page();
        QVERIFY2(
            text.contains(QStringLiteral(
                "trusts only 1 certificate authority, built in from the file authorities.pem.")),
            qPrintable(text));

        // The same build folder, the file edited: no configure in between.
        QVERIFY(ca.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ca.write(two);
        ca.close();
        text = page();
        QVERIFY2(
            text.contains(QStringLiteral(
                "trusts only 2 certificate authorities, built in from the file authorities.pem.")),
            qPrintable(text));
    }

    // The configure step itself applies the rule, and checks the CA file.
    void configure_rejects_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");

        QTest::newRow("semicolon in the URL")
            << QStringList{QStringLiteral("-DVELTRANE_SERVER_URL=https://exa;mple.com")}
            << QStringLiteral("must not contain");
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

    // Configure itself stops at a version bump without its changelog entry.
    // The copy of the tree differs in its top CMakeLists.txt alone; every
    // other entry links to the real one, so nothing is copied or built.
    void configure_rejects_version_without_changelog_entry()
    {
        QTemporaryDir source;
        QVERIFY(source.isValid());
        const QDir real(QStringLiteral(PROJECT_SOURCE_PATH));
        const QString top = QStringLiteral("CMakeLists.txt");
        for (const QString &entry :
             real.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (entry != top) {
                QVERIFY(QFile::link(real.filePath(entry), source.filePath(entry)));
            }
        }
        QFile original(real.filePath(top));
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(original.readAll());
        QString bumped = text;
        bumped.replace(
            QRegularExpression(QStringLiteral("(?<=project\\(veltrane-client VERSION )[0-9.]+")),
            QStringLiteral("99.0.0"));
        QVERIFY2(bumped != text, "the project() line names no version");
        QVERIFY(!write_file(source.path(), top, bumped.toUtf8()).isEmpty());

        QTemporaryDir build;
        QVERIFY(build.isValid());
        int exit_code = 0;
        QString output;
        run_cmake({QStringLiteral("-S"), source.path(), QStringLiteral("-B"), build.path()},
                  build.path(), &exit_code, &output);
        QVERIFY2(exit_code != 0, qPrintable(output));
        // CMake wraps its messages at any space.
        QVERIFY2(
            output.simplified().contains(QStringLiteral("packaging/changelog has ")) &&
                output.simplified().contains(QStringLiteral("add an entry for 99.0.0 at the top")),
            qPrintable(output));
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
                   QStringLiteral("veltrane-client-authorities")},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code == 0, qPrintable(output));

        // Emptied after configuring, as a failed download would leave it.
        QVERIFY(ca.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ca.close();
        run_cmake({QStringLiteral("--build"), build, QStringLiteral("--target"),
                   QStringLiteral("veltrane-client-authorities")},
                  root.path(), &exit_code, &output);
        QVERIFY2(exit_code != 0, qPrintable(output));
        QVERIFY2(output.simplified().contains(QStringLiteral("holds no PEM certificate")),
                 qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
