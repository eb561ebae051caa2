/*
 * Tests a development service at three levels: its request rules, called in memory; its HTTP
 * front, reached over loopback sockets; and the folder holding its CA and server certificate. The
 * request rules run on plain request structs and a time passed in, so they need neither a socket
 * nor a sleep. The folder tests share one pattern: prepare_state makes or meets a folder, the test
 * damages or checks it, and a real client then tells whether the result serves. Refusals arrive as
 * exceptions, which the tests turn into text and match in part. Each test builds its own registry,
 * server or temporary folder, so no test depends on another's order.
 */
#include "certificates.h"
#include "client_registry.h"
#include "https_server.h"
#include "service_listeners.h"
#include "service_protocol.h"
#include "state_folder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A lower-case version 4 UUID, the form the registry accepts. Some rows of connect_body_data
// change one trait of it, such as its case or its version digit, so keep those literals in step
// when this one changes.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The body is passed on as it is, so that a test can hand over broken JSON. The request never
// crosses a socket: it goes straight to ClientRegistry::handle.
RecordedRequest post(const std::string &action, const std::string &body)
{
    RecordedRequest request;
    request.method = "POST";
    request.path = "/api/v1/client/" + action;
    request.body = body;
    return request;
}

// The id is put in the query without escaping. That is enough for the UUIDs and plain words used
// here, but an id with & or % in it would need encoding first.
RecordedRequest ping(const std::string &id)
{
    RecordedRequest request;
    request.method = "GET";
    request.path = "/api/v1/client/ping";
    request.query = "client_id=" + id;
    return request;
}

// Builds the JSON by joining strings, with no escaping: an id of abc gives {"client_id":"abc"},
// and a quote inside the id would end the string early.
std::string body_for(const std::string &id)
{
    return R"({"client_id":")" + id + R"("})";
}

// Sends raw bytes to a plain-HTTP listener on loopback; gives back its answer.
std::string exchange(int port, const std::string &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Limits each recv to five seconds, so that a server which neither answers nor closes makes
    // the test fail on a short answer instead of hanging it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    // When the connection or the send fails, or only part of the bytes is taken, the answer stays
    // empty and the caller's check of the status line fails. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; otherwise SIGPIPE would end the whole test program.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        char buffer[4096];
        ssize_t n = 0;
        // Reads until the peer closes (0) or the time limit or an error strikes (-1), not until
        // the answer is complete. Well-formed requests therefore ask for Connection: close; a
        // connection left open would cost the full five seconds.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A file that can't be opened reads as an empty string, the same as an empty file. Where the
// difference matters, the caller has to look at the file itself, as the snapshot in
// broken_ca_is_refused does with lstat.
std::string contents(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the folder's key and certificate make a pair that a real client trusts.
QString serves_with(const ServiceState &state)
{
    // An empty result means success. A pair that can't even start the server and a client that
    // rejects the certificate both end as text, so that a test may also expect the failure, as
    // server_key_and_certificate_are_repaired does before the repair.
    try {
        LoopbackHttpsServer::Options options;
        options.certificate_file = state.server.certificate_file;
        options.key_file = state.server.key_file;
        LoopbackHttpsServer server(options);
        // The client gets the CA file from the same state, so an accepted ping covers the whole
        // chain: the key fits the certificate, and the certificate verifies against that CA.
        ServiceProtocol client(
            {QString::fromStdString(server.base_url()), QString::fromStdString(state.ca_file)});
        const RequestOutcome outcome = client.ping(QString::fromStdString(ID));
        return outcome.is_accepted() ? QString() : outcome.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

// A key and a certificate that make a pair, but no authority that a client
// can verify a server by; nothing for another damage.
std::optional<KeyAndCertificate> no_usable_authority(const QString &damage)
{
    using std::chrono::hours;
    // Each branch below departs from the default options in one respect, so that a refusal can be
    // put down to that one respect and not to a second fault in the certificate.
    CertificateOptions wanted;
    if (damage == QStringLiteral("a server's certificate")) {
        return CertificateAuthority::self_signed(wanted);
    }
    if (damage == QStringLiteral("CA:FALSE")) {
        wanted.basic_constraints = "critical,CA:FALSE"; // keyCertSign all the same
    } else if (damage == QStringLiteral("no basic constraints")) {
        wanted.basic_constraints = "";
    } else if (damage == QStringLiteral("no keyCertSign")) {
        // cRLSign stays, so this is still a plausible authority's key usage; what is gone is the
        // one bit that lets the key sign certificates.
        wanted.key_usage = "critical,digitalSignature,cRLSign";
    } else if (damage == QStringLiteral("expired")) {
        // Both ends move into the past: the certificate was valid from 48 hours ago until one hour
        // ago. Moving only the end would risk a range that ends before it starts.
        wanted.valid_from = hours(-48);
        wanted.valid_until = hours(-1);
    } else if (damage == QStringLiteral("clientAuth only")) {
        wanted.extended_key_usage = "clientAuth";
    } else if (damage == QStringLiteral("a weak key")) {
        wanted.key_curve = "secp112r1"; // 56 bits of security: too few at any level but 0
    } else if (damage == QStringLiteral("not yet valid")) {
        wanted.valid_from = hours(2);
        wanted.valid_until = hours(48);
    } else {
        // This answer lets the chain of conditions in broken_ca_is_refused go on to its last
        // branch, which makes a folder. A damage name misspelled in the table would end up there
        // too.
        return std::nullopt;
    }
    // The key and certificate of the authority itself, not of something it issued, since they are
    // to take the place of ca-key.pem and ca.pem.
    return CertificateAuthority("Unusable CA", wanted).own();
}

} // namespace

// The development service: its rules, and the HTTP front it shares with the
// test server.
class TestDevService : public QObject
{
    Q_OBJECT

private:
    // One fixed moment for the registry tests. They pass it, or it plus some seconds, as the
    // current time, so timeouts are tested exactly and without waiting.
    const ClientRegistry::Clock::time_point start = ClientRegistry::Clock::now();

private slots:
    // Qt Test calls a slot named with _data first, then runs the slot of the same name without it
    // once for each row. The column names have to match the QFETCH names there.
    void connect_body_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");

        QTest::newRow("exact") << QString::fromStdString(body_for(ID)) << 200;
        QTest::newRow("spaced") << QString::fromStdString(R"( { "client_id" : ")" + ID + R"(" } )")
                                << 200;
        QTest::newRow("empty") << "" << 400;
        QTest::newRow("not JSON") << "client_id=" << 400;
        QTest::newRow("array") << QString::fromStdString("[\"" + ID + "\"]") << 400;
        // The right id is there, but an unknown member beside it is refused: the accepted body
        // holds client_id and nothing else.
        QTest::newRow("extra member")
            << QString::fromStdString(R"({"client_id":")" + ID + R"(","version":"1.0.0"})") << 400;
        QTest::newRow("number") << R"({"client_id":42})" << 400;
        QTest::newRow("upper case")
            << QString::fromStdString(body_for("0F8FAD5B-D9CB-469F-A165-70867728950E")) << 400;
        // Differs from ID only in the first digit of the third group, 469f against 169f. That
        // digit is the UUID's version, so the shape is right and the version alone causes the 400.
        QTest::newRow("version 1 UUID")
            << QString::fromStdString(body_for("0f8fad5b-d9cb-169f-a165-70867728950e")) << 400;
        // The form that QUuid::toString gives by default. A Qt client has to ask for the form
        // without braces.
        QTest::newRow("braces") << QString::fromStdString(
                                       body_for("{0f8fad5b-d9cb-469f-a165-70867728950e}"))
                                << 400;
    }

    void connect_body()
    {
        QFETCH(QString, body);
        QFETCH(int, status);

        ClientRegistry registry;
        const auto answer = registry.handle(post("connect", body.toStdString()), start);
        QCOMPARE(answer.status, status);
        // A refused body must leave no trace in the registry, so the count is checked as well as
        // the status. The size_t is needed because QCOMPARE wants both sides to have the same
        // type.
        QCOMPARE(registry.connected(), size_t(status == 200 ? 1 : 0));
        QCOMPARE(answer.count_changed, status == 200);
    }

    // The steps build on each other through the one registry: each expected status depends on
    // whether the calls before it left ID connected, so their order can't be changed freely.
    void lifecycle()
    {
        ClientRegistry registry;
        QCOMPARE(registry.handle(ping(ID), start).status, 404);
        QCOMPARE(registry.handle(post("connect", body_for(ID)), start).status, 200);
        // Connecting again is accepted but adds no client, so the count has not changed. A client
        // may repeat its connect without being counted twice.
        QCOMPARE(registry.handle(post("connect", body_for(ID)), start).count_changed, false);
        QCOMPARE(registry.handle(ping(ID), start).status, 200);
        QCOMPARE(registry.handle(ping("someone-else"), start).status, 404);

        RecordedRequest wrong_method = ping(ID);
        wrong_method.method = "POST";
        // A known path with the wrong method gives 405, while the unknown path below gives 404,
        // even though ID is connected at this point in both cases.
        QCOMPARE(registry.handle(wrong_method, start).status, 405);
        RecordedRequest unknown = ping(ID);
        unknown.path = "/api/v1/client/status";
        QCOMPARE(registry.handle(unknown, start).status, 404);

        const auto gone = registry.handle(post("disconnect", body_for(ID)), start);
        QCOMPARE(gone.status, 200);
        QVERIFY(gone.count_changed);
        QCOMPARE(registry.handle(ping(ID), start).status, 404);
        // ID is already gone here, yet the answer is 400: the body is at fault, whether or not a
        // client is connected.
        QCOMPARE(registry.handle(post("disconnect", "{}"), start).status, 400);
    }

    void silent_clients_are_dropped()
    {
        using std::chrono::seconds;
        // The limit is 15 seconds of silence. ID is last heard from at 0 and the other client at
        // 10, where its ping, not its connect, sets the time that counts.
        ClientRegistry registry(seconds(15));
        const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        registry.handle(post("connect", body_for(ID)), start);
        registry.handle(post("connect", body_for(other)), start);
        registry.handle(ping(other), start + seconds(10));

        // One second below the limit nobody goes. At 15 seconds ID has been silent for exactly the
        // limit and is dropped, so the limit itself counts as too long; the other client has been
        // silent for 5 and stays.
        QCOMPARE(registry.drop_silent(start + seconds(14)), 0);
        QCOMPARE(registry.drop_silent(start + seconds(15)), 1);
        // A ping from a dropped client is turned down and does not bring it back, as the count of
        // one at the end confirms. The client has to connect again.
        QCOMPARE(registry.handle(ping(ID), start + seconds(15)).status, 404);
        QCOMPARE(registry.handle(ping(other), start + seconds(15)).status, 200);
        QCOMPARE(registry.connected(), size_t(1));
    }

    // Whatever a local program sends, the service answers 400 and carries on.
    void malformed_requests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The length is given because the fifth byte is zero: without it QByteArray would take the
        // text as ending there and send four bytes instead of six.
        QTest::newRow("TLS hello on a plain port") << QByteArray("\x16\x03\x01\x02\x00\x01", 6);
        QTest::newRow("length not a number")
            << QByteArray("POST /api/v1/client/connect HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
        // Twenty nines are about 10 to the power of 20, beyond the largest unsigned 64-bit number
        // of about 1.8 times 10 to the power of 19, so the conversion itself has to notice the
        // overflow.
        QTest::newRow("length too large")
            << QByteArray("POST /api/v1/client/connect HTTP/1.1\r\nContent-Length: "
                          "99999999999999999999\r\n\r\n");
        // The text is a valid number for a signed conversion, and turned into an unsigned size it
        // would become the largest one there is. It therefore needs a check apart from the two
        // rows above.
        QTest::newRow("negative length")
            << QByteArray("POST /api/v1/client/connect HTTP/1.1\r\nContent-Length: -1\r\n\r\n");
        QTest::newRow("one word") << QByteArray("HELLO\r\n\r\n");
        QTest::newRow("no version") << QByteArray("GET /api/v1/client/ping\r\n\r\n");
        QTest::newRow("chunked body")
            << QByteArray("POST /api/v1/client/connect HTTP/1.1\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n0\r\n\r\n");
    }

    void malformed_requests()
    {
        QFETCH(QByteArray, bytes);
        LoopbackHttpsServer::Options options;
        // Plain transport lets the raw bytes reach the HTTP parser directly; exchange speaks no
        // TLS.
        options.transport = LoopbackHttpsServer::Transport::Plain;
        LoopbackHttpsServer server(options);

        const std::string answer = exchange(server.port(), bytes.toStdString());
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the answer begins with the status line.
        QVERIFY2(answer.rfind("HTTP/1.1 400 ", 0) == 0, answer.c_str());
        QVERIFY(server.requests().empty());
        // A second connection shows that the bad bytes harmed neither the listener nor the next
        // client. Here the server's default reply of 200 is enough; no registry stands behind it.
        const std::string next =
            exchange(server.port(),
                     "GET /api/v1/client/ping?client_id=x HTTP/1.1\r\nConnection: close\r\n\r\n");
        QVERIFY2(next.rfind("HTTP/1.1 200 ", 0) == 0, next.c_str());
    }

    // A folder the service makes is private; one the user made keeps its
    // mode, unless others could write to it, which is refused. A link in
    // the path's place is followed only when it is the user's own: whoever
    // owns it can point it anywhere.
    void state_folder_modes_data()
    {
        QTest::addColumn<int>("existing_mode");  // -1: the service creates the folder
        QTest::addColumn<QString>("link_owner"); // the path is a link to the folder; "": it is not
        QTest::addColumn<QString>("refusal");    // part of the message; "": accepted
        QTest::addColumn<int>("mode_after");

        const QString writable = QStringLiteral("other users");
        QTest::newRow("created") << -1 << QString() << QString() << 0700;
        QTest::newRow("existing 0755") << 0755 << QString() << QString() << 0755;
        QTest::newRow("existing 0700") << 0700 << QString() << QString() << 0700;
        // In this row and the next the mode afterwards equals the mode before: a refused folder is
        // left as it was and not quietly tightened. The sticky bit in the next row makes no
        // difference to the refusal.
        QTest::newRow("group-writable") << 0775 << QString() << writable << 0775;
        QTest::newRow("world-writable, sticky like /tmp")
            << 01777 << QString() << writable << 01777;
        QTest::newRow("the user's own link") << 0755 << QStringLiteral("self") << QString() << 0755;
        QTest::newRow("a link another user owns")
            << 0755 << QStringLiteral("nobody") << QStringLiteral("a link that another user owns")
            << 0755;
    }

    void state_folder_modes()
    {
        QFETCH(int, existing_mode);
        QFETCH(QString, link_owner);
        QFETCH(QString, refusal);
        QFETCH(int, mode_after);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        // prepare_state is given folder, while the checks look at real_folder. The two differ only
        // in the rows with a link, where folder is the link and real_folder the directory it
        // points to.
        const std::string real_folder =
            link_owner.isEmpty() ? folder
                                 : root.filePath(QStringLiteral("elsewhere")).toStdString();
        if (existing_mode >= 0) {
            QVERIFY(::mkdir(real_folder.c_str(), 0700) == 0);
            // mkdir's mode is cut down by the umask: under 022, a wanted 0775 would become 0755
            // and the group-writable row would test nothing. chmod sets the exact bits.
            QVERIFY(::chmod(real_folder.c_str(), static_cast<mode_t>(existing_mode)) == 0);
        }
        if (!link_owner.isEmpty()) {
            QVERIFY(::symlink(real_folder.c_str(), folder.c_str()) == 0);
        }
        if (link_owner == QStringLiteral("nobody")) {
            if (::geteuid() != 0) {
                QSKIP("needs root: only root can give a link to another user");
            }
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody != nullptr && nobody->pw_uid != 0);
            // lchown changes the owner of the link itself. chown would follow it and give away the
            // directory, and the refusal would then have another cause.
            QVERIFY(::lchown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) == 0);
        }
        QString error;
        try {
            const ServiceState state = prepare_state(folder);
            struct stat key = {};
            QVERIFY(::stat(state.server.key_file.c_str(), &key) == 0);
            // The mask drops the file type and keeps the permission bits with set-id and sticky,
            // so 0600 means that nobody but the owner can reach the key.
            QCOMPARE(key.st_mode & 07777, 0600u);
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
        // Holds when both are empty or both are not: an accepted folder must give no error, and a
        // refused one must give some error, whose wording is checked next.
        QVERIFY2(error.isEmpty() == refusal.isEmpty(), qPrintable(error));
        if (!refusal.isEmpty()) {
            QVERIFY2(error.contains(refusal), qPrintable(error));
            // The refusal has to come before anything is written, so no CA may be found in the
            // real directory, even when it was reached through a link.
            QVERIFY(!QFileInfo::exists(QString::fromStdString(real_folder + "/ca.pem")));
        }
        struct stat info = {};
        QVERIFY(::stat(real_folder.c_str(), &info) == 0);
        QCOMPARE(static_cast<int>(info.st_mode & 07777), mode_after);
    }

    // Whoever owns the folder can replace its CA; the service takes only the user's own.
    void state_folder_of_another_user()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody != nullptr && nobody->pw_uid != 0);
            QVERIFY(::mkdir(folder.c_str(), 0755) == 0);
            QVERIFY(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) == 0);
            // Sets the mode whatever the umask was. With 0755 nobody but the owner can write, so
            // ownership is the only ground for a refusal and the expected message can't be
            // displaced by the one about other users.
            QVERIFY(::chmod(folder.c_str(), 0755) == 0);
        } else {
            // A normal user can't give a folder away; the root folder is someone else's.
            folder = "/";
            struct stat info = {};
            QVERIFY(::stat(folder.c_str(), &info) == 0);
            // In some containers and user namespaces the root folder belongs to the current user,
            // or others can write to it. Then the folder would be accepted, or refused for another
            // reason, so the test steps aside.
            if (info.st_uid == ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                QSKIP("needs root, or a root folder owned by another user and closed to others");
            }
        }
        QString error;
        try {
            prepare_state(folder);
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
        QVERIFY2(error.contains(QStringLiteral("owned by another user")), qPrintable(error));
        // For the root folder this path starts with two slashes, which Linux treats as one.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(folder + "/ca.pem")));
        QVERIFY(!QFileInfo::exists(QString::fromStdString(folder + "/server-key.pem")));
    }

    // A link in the folder, to a file of someone else's, is never written
    // through, whether it was there before the first start or took the place
    // of a file later: it is replaced, or, in the CA's place, refused.
    void links_in_the_state_folder_are_not_followed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("after_first_start");
        QTest::addColumn<bool>("refused");
        for (const char *name : {"server-key.pem", "server.pem", "ca-key.pem", "ca.pem",
                                 "server-key.pem.new", "ca.pem.new"}) {
            // True for the CA's two final names alone. ca-key.pem starts with ca and lacks .new,
            // so it is refused; ca.pem.new starts with ca but ends in .new, and server.pem does
            // not start with ca, so both must be dealt with without a refusal.
            const bool ca_file = std::string(name).rfind("ca", 0) == 0 &&
                                 !QString::fromLatin1(name).endsWith(QStringLiteral(".new"));
            QTest::addRow("%s, first start", name) << QString::fromLatin1(name) << false << ca_file;
            QTest::addRow("%s, later start", name) << QString::fromLatin1(name) << true << ca_file;
        }
    }

    void links_in_the_state_folder_are_not_followed()
    {
        QFETCH(QString, name);
        QFETCH(bool, after_first_start);
        QFETCH(bool, refused);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        const std::string target = root.filePath(QStringLiteral("precious")).toStdString();
        const std::string link = folder + "/" + name.toStdString();
        QVERIFY(write_file(target, "precious\n", false));
        // A known mode that differs from the key's 0600, so that a chmod which went through the
        // link would show up below, even if the contents survived.
        QVERIFY(::chmod(target.c_str(), 0644) == 0);
        QVERIFY(::mkdir(folder.c_str(), 0700) == 0);
        if (after_first_start) {
            prepare_state(folder);
            // symlink fails when the name is taken, so the file has to go first. The names ending
            // in .new may not exist after a finished start, and for them ENOENT is fine.
            QVERIFY(::unlink(link.c_str()) == 0 || errno == ENOENT);
        }
        QVERIFY(::symlink(target.c_str(), link.c_str()) == 0);

        ServiceState state;
        QString error;
        try {
            state = prepare_state(folder);
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
        // Checked ahead of the split below, so the target must be untouched both when the link is
        // refused and when it is replaced.
        QCOMPARE(contents(target), std::string("precious\n"));
        struct stat info = {};
        QVERIFY(::stat(target.c_str(), &info) == 0);
        QCOMPARE(info.st_mode & 07777, 0644u);
        if (refused) {
            QVERIFY2(error.contains(QString::fromStdString(link) + " is a symbolic link"),
                     qPrintable(error));
            // lstat looks at the link itself. A refused link must still be there: the service
            // reports it and leaves its removal to the user.
            QVERIFY(::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // For a name ending in .new nothing is asked about what became of the link; what counts is
        // that the target is untouched and the service can serve.
        if (!name.endsWith(QStringLiteral(".new"))) {
            QVERIFY(::lstat(link.c_str(), &info) == 0);
            QVERIFY2(S_ISREG(info.st_mode), "the link is replaced by a file of the service's");
        }
        QVERIFY(::stat(state.server.key_file.c_str(), &info) == 0);
        QCOMPARE(info.st_mode & 07777, 0600u);
        const QString problem = serves_with(state);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // A server certificate with less than a day left is replaced before it
    // runs out; one with more is kept.
    void server_certificate_close_to_expiry_is_renewed_data()
    {
        QTest::addColumn<int>("hours_left");
        QTest::addColumn<bool>("renewed");
        QTest::newRow("expired an hour ago") << -1 << true;
        QTest::newRow("1 hour left") << 1 << true;
        // This row and the next stand an hour to either side of the 24-hour limit. The gap leaves
        // room for the time the test itself takes.
        QTest::newRow("23 hours left") << 23 << true;
        QTest::newRow("25 hours left") << 25 << false;
        QTest::newRow("30 days left") << 24 * 30 << false;
    }

    void server_certificate_close_to_expiry_is_renewed()
    {
        QFETCH(int, hours_left);
        QFETCH(bool, renewed);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        const ServiceState first = prepare_state(folder);
        // Loads the folder's own CA, so that the certificate issued below is right in every way
        // the folder can be checked for except its remaining time. Another issuer would be a
        // second reason to replace it.
        const CertificateAuthority ca(contents(folder + "/ca-key.pem"), contents(first.ca_file));
        CertificateOptions wanted;
        // The start lies far enough back that the range stays in order even in the expired row,
        // which runs from 48 hours ago to one hour ago.
        wanted.valid_from = std::chrono::hours(-48);
        wanted.valid_until = std::chrono::hours(hours_left);
        const KeyAndCertificate old = ca.issue(wanted);
        QVERIFY(write_file(first.server.key_file, old.key_pem, true));
        QVERIFY(write_file(first.server.certificate_file, old.certificate_pem, false));

        const ServiceState state = prepare_state(folder);
        QCOMPARE(state.report.find("issued a server certificate") != std::string::npos, renewed);
        const std::string now_served = contents(state.server.certificate_file);
        // A kept certificate has to be the same text byte for byte; a renewed one has to differ.
        // Together with the report this catches a renewal that is announced but not written, or
        // the reverse.
        QCOMPARE(now_served == old.certificate_pem, !renewed);
        QVERIFY(certificate_valid_for(now_served, std::chrono::hours(24)));
        const QString problem = serves_with(state);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Whatever happened to the server's key or certificate, the next start
    // serves with a matching pair again.
    void server_key_and_certificate_are_repaired_data()
    {
        QTest::addColumn<QString>("file"); // replaced
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<bool>("remove");

        // A well-formed key that fits no certificate in the folder. Parsing it succeeds, so only a
        // comparison with the certificate can find the fault.
        const QString other_key =
            QString::fromStdString(CertificateAuthority::self_signed(CertificateOptions{}).key_pem);
        QTest::newRow("key of another certificate") << "server-key.pem" << other_key << false;
        QTest::newRow("key not PEM") << "server-key.pem"
                                     << "not a key\n"
                                     << false;
        QTest::newRow("key empty") << "server-key.pem"
                                   << "" << false;
        QTest::newRow("key missing") << "server-key.pem"
                                     << "" << true;
        QTest::newRow("certificate missing, as an interrupted start leaves it") << "server.pem"
                                                                                << "" << true;
        // The replacement here is a marker, not contents: the certificate does not exist until the
        // test has made its folder, so the test puts in the text of server.pem at that point.
        QTest::newRow("certificate in place of the key") << "server-key.pem"
                                                         << "(the certificate)" << false;
    }

    void server_key_and_certificate_are_repaired()
    {
        QFETCH(QString, file);
        QFETCH(QString, replacement);
        QFETCH(bool, remove);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        prepare_state(folder);
        const std::string path = folder + "/" + file.toStdString();
        if (remove) {
            QVERIFY(::unlink(path.c_str()) == 0);
        } else {
            const std::string text = replacement == QStringLiteral("(the certificate)")
                                         ? contents(folder + "/server.pem")
                                         : replacement.toStdString();
            QVERIFY(write_file(path, text, true));
        }
        // Shows first that the damage really stops the service; otherwise the repair below would
        // prove nothing. The state is put together by hand because prepare_state would already
        // repair the folder.
        QVERIFY(!serves_with(ServiceState{folder + "/ca.pem",
                                          {folder + "/server.pem", folder + "/server-key.pem"},
                                          {}})
                     .isEmpty());

        const ServiceState state = prepare_state(folder);
        // A new certificate is issued in each row, also where only the key was damaged: the pair
        // is replaced together, as a new key needs a new certificate.
        QVERIFY2(state.report.find("issued a server certificate") != std::string::npos,
                 state.report.c_str());
        const QString problem = serves_with(state);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(prepare_state(folder).report.empty()); // repaired once, then kept
    }

    // A CA is never replaced behind the user's back, as clients built for it
    // would stop trusting the service: a key that is not its own, either
    // file missing, unreadable, empty, or not a regular file, or a
    // certificate that is no CA or not valid now, is refused with a message
    // that names the file and what to do; nothing is changed.
    void broken_ca_is_refused_data()
    {
        QTest::addColumn<QString>("file"); // the one damaged
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("refusal"); // part of the message, after the file's path

        QTest::newRow("key of another CA")
            << "ca-key.pem"
            << "another CA's key"
            << "and ca-key.pem beside it are not a certificate and its key";
        // Five kinds of damage for each of the two files make ten rows. Both files get the same
        // messages, and the path in front tells them apart.
        for (const char *file : {"ca-key.pem", "ca.pem"}) {
            const QString name = QString::fromLatin1(file);
            QTest::addRow("%s missing", file) << name << "missing"
                                              << "is missing";
            QTest::addRow("%s unreadable", file) << name << "mode 0000"
                                                 << "can't be read: Permission denied";
            QTest::addRow("%s a link to a copy of itself", file) << name << "link"
                                                                 << "is a symbolic link";
            QTest::addRow("%s empty", file) << name << "empty"
                                            << "is empty";
            QTest::addRow("%s a folder", file) << name << "folder"
                                               << "is not a regular file";
        }
        // A pair, but no CA: a server certificate it signed would verify nowhere.
        const QString no_ca = QStringLiteral("is not a certificate authority");
        QTest::newRow("ca.pem a server's certificate") << "ca.pem"
                                                       << "a server's certificate" << no_ca;
        QTest::newRow("ca.pem CA:FALSE with keyCertSign") << "ca.pem"
                                                          << "CA:FALSE" << no_ca;
        QTest::newRow("ca.pem without basic constraints") << "ca.pem"
                                                          << "no basic constraints" << no_ca;
        QTest::newRow("ca.pem a CA whose key usage lacks keyCertSign")
            << "ca.pem"
            << "no keyCertSign"
            << "may not sign certificates";
        // Clients check what a CA may vouch for, and how strong its key is.
        QTest::newRow("ca.pem a CA for clients only") << "ca.pem"
                                                      << "clientAuth only"
                                                      << "may not vouch for servers";
        QTest::newRow("ca.pem a CA with a weak key") << "ca.pem"
                                                     << "a weak key"
                                                     << "has a key too weak";
        // The text stops before the date, which changes with each run.
        QTest::newRow("ca.pem expired an hour ago") << "ca.pem"
                                                    << "expired"
                                                    << "expired on ";
        QTest::newRow("ca.pem valid from in two hours") << "ca.pem"
                                                        << "not yet valid"
                                                        << "is not valid before ";
    }

    void broken_ca_is_refused()
    {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        QFETCH(QString, refusal);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        const std::string path = folder + "/" + file.toStdString();
        const std::string copy = root.filePath(QStringLiteral("copy")).toStdString();
        prepare_state(folder);
        // An intact copy, taken before the damage. The link row points to it, so the contents are
        // right and the link alone can be the reason for the refusal.
        QVERIFY(write_file(copy, contents(path), true));
        if (damage == QStringLiteral("another CA's key")) {
            QVERIFY(write_file(path, CertificateAuthority("Another CA").own().key_pem, true));
        } else if (damage == QStringLiteral("missing")) {
            QVERIFY(::unlink(path.c_str()) == 0);
        } else if (damage == QStringLiteral("mode 0000")) {
            if (::geteuid() == 0) {
                // Root passes over permission bits, so mode 0000 would not stop prepare_state and
                // the expected error would never come.
                QSKIP("root reads any file");
            }
            QVERIFY(::chmod(path.c_str(), 0) == 0);
        } else if (damage == QStringLiteral("link")) {
            QVERIFY(::unlink(path.c_str()) == 0 && ::symlink(copy.c_str(), path.c_str()) == 0);
        } else if (damage == QStringLiteral("empty")) {
            QVERIFY(write_file(path, "", true));
        } else if (const auto pair = no_usable_authority(damage)) {
            // Both files are replaced, so that key and certificate still fit each other. With only
            // ca.pem changed, the mismatch could be reported instead of the property this row is
            // about.
            QVERIFY(write_file(folder + "/ca-key.pem", pair->key_pem, true) &&
                    write_file(folder + "/ca.pem", pair->certificate_pem, false));
        } else {
            QVERIFY(::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), 0700) == 0);
        }
        // Records the mode and contents of the four files. lstat shows a link as a link, a missing
        // file counts as mode 0, and contents are read only from regular files the owner may read,
        // so the rows with a link, a folder or mode 0000 can be compared too.
        const auto snapshot = [&folder] {
            QStringList listing;
            for (const char *name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
                const std::string each = folder + "/" + name;
                struct stat info = {};
                const bool there = ::lstat(each.c_str(), &info) == 0;
                listing << QString::fromLatin1(name) + QString::number(there ? info.st_mode : 0u) +
                               QString::fromStdString(there && S_ISREG(info.st_mode) &&
                                                              (info.st_mode & 0400) != 0
                                                          ? contents(each)
                                                          : std::string());
            }
            return listing;
        };
        const QStringList before = snapshot();

        QString error;
        try {
            prepare_state(folder);
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
        // The message starts with the path of the damaged file, except for the foreign key: there
        // ca-key.pem is the damaged one, but the message names ca.pem first and the key beside it.
        QVERIFY2(error.contains(QString::fromStdString(damage == QStringLiteral("another CA's key")
                                                           ? folder + "/ca.pem"
                                                           : path) +
                                " " + refusal),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("remove both ca.pem and ca-key.pem from ") +
                                QString::fromStdString(folder) +
                                QStringLiteral(" and rebuild the clients")),
                 qPrintable(error));
        // The server's pair is part of the comparison, so a refusal must not have issued a new
        // server certificate on the way either.
        QCOMPARE(snapshot(), before);
        ::chmod(path.c_str(), 0600); // so that the folder can go
    }

    // The service runs for days: its listeners answer every request and keep none.
    void service_listeners_keep_no_requests()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const ServiceState state =
            prepare_state(root.filePath(QStringLiteral("state")).toStdString());
        // Atomic because the handler may run on the listeners' threads while this thread reads the
        // count.
        std::atomic<int> handled{0};
        // This handler stands in for the registry, so a ping with an id that never connected is
        // still answered with 200. With port 0 the test fixes no number and takes the address from
        // each server's base_url().
        const ServiceListeners listeners =
            start_listeners(state, 0, [&handled](const RecordedRequest &) {
                ++handled;
                return Reply::with_status(200);
            });
        // With no listeners the loop below would check nothing, and the final comparison of 0 with
        // 0 would pass.
        QVERIFY(!listeners.servers.empty());
        for (const auto &server : listeners.servers) {
            ServiceProtocol client({QString::fromStdString(server->base_url()),
                                    QString::fromStdString(state.ca_file)});
            for (int i = 0; i < 3; ++i) {
                const RequestOutcome outcome = client.ping(QString::fromStdString(ID));
                QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
            }
            // Counting and keeping are separate: the three pings are counted, yet the list of
            // requests stays empty, so memory does not grow with the service's running time.
            QCOMPARE(server->served_requests(), 3L);
            QVERIFY(server->requests().empty());
            // Every listener has to share the first one's port, since clients are given a single
            // port number.
            QCOMPARE(server->port(), listeners.servers.front()->port());
        }
        // The one handler serves all listeners; two of them, for example, would make six calls.
        QCOMPARE(handled.load(), 3 * static_cast<int>(listeners.servers.size()));
    }

    // The test server keeps as many of the latest requests as it is told, and counts them all.
    void kept_requests_data()
    {
        QTest::addColumn<int>("keep"); // -1: the default
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("every request, by default") << -1 << QStringList{"/1", "/2", "/3"};
        QTest::newRow("the latest two") << 2 << QStringList{"/2", "/3"};
        QTest::newRow("none") << 0 << QStringList{};
    }

    void kept_requests()
    {
        QFETCH(int, keep);
        QFETCH(QStringList, kept);

        LoopbackHttpsServer::Options options;
        options.transport = LoopbackHttpsServer::Transport::Plain;
        // A keep of -1 leaves the option alone, so that row tests the server's real default and
        // not a value repeated here.
        if (keep >= 0) {
            options.keep_requests = static_cast<size_t>(keep);
        }
        LoopbackHttpsServer server(options);
        // Each exchange waits for its answer before the next begins, so the requests arrive in
        // this order and the oldest are known: keeping two of the three leaves /2 and /3.
        for (const char *path : {"/1", "/2", "/3"}) {
            const std::string answer =
                exchange(server.port(),
                         "GET " + std::string(path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            QVERIFY2(answer.rfind("HTTP/1.1 200 ", 0) == 0, answer.c_str());
        }
        QStringList paths;
        for (const RecordedRequest &request : server.requests()) {
            paths << QString::fromStdString(request.path);
        }
        QCOMPARE(paths, kept);
        QCOMPARE(server.served_requests(), 3L);
    }

    // A new CA brings a new server certificate, and a real client trusts the pair.
    void new_ca_reissues_the_server_certificate()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        prepare_state(folder);
        // Both CA files go, as with one left the start would be refused. The server's key and
        // certificate stay behind, signed by a CA that no longer exists, and it is these that the
        // next start has to replace.
        QVERIFY(std::remove((folder + "/ca-key.pem").c_str()) == 0);
        QVERIFY(std::remove((folder + "/ca.pem").c_str()) == 0);
        const ServiceState state = prepare_state(folder);
        QVERIFY2(state.report.find("created a development CA") != std::string::npos &&
                     state.report.find("issued a server certificate") != std::string::npos,
                 state.report.c_str());
        QVERIFY(prepare_state(folder).report.empty()); // and nothing more next time

        LoopbackHttpsServer::Options options;
        options.certificate_file = state.server.certificate_file;
        options.key_file = state.server.key_file;
        LoopbackHttpsServer server(options);
        ServiceProtocol client(
            {QString::fromStdString(server.base_url()), QString::fromStdString(state.ca_file)});
        const RequestOutcome outcome = client.ping(QString::fromStdString(ID));
        QVERIFY2(outcome.is_accepted(), qPrintable(outcome.description()));
    }

    // A CA of the user's own that restricts none of its key's uses, as
    // `openssl req -x509` makes by default, signs servers all the same.
    void ca_without_key_usage_is_accepted()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::string folder = root.filePath(QStringLiteral("state")).toStdString();
        // The folder and its CA exist before the service's first start, so prepare_state meets a
        // CA it did not make.
        QVERIFY(::mkdir(folder.c_str(), 0700) == 0);
        CertificateOptions wanted;
        wanted.key_usage = "";
        const KeyAndCertificate pair = CertificateAuthority("User's CA", wanted).own();
        QVERIFY(write_file(folder + "/ca-key.pem", pair.key_pem, true) &&
                write_file(folder + "/ca.pem", pair.certificate_pem, false));
        ServiceState state;
        try {
            state = prepare_state(folder);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        // The user's certificate must still be there byte for byte: the CA is taken over as it is,
        // not replaced by a development CA.
        QCOMPARE(contents(state.ca_file), pair.certificate_pem);
        const QString served = serves_with(state);
        QVERIFY2(served.isEmpty(), qPrintable(served));
    }

    // Whatever else was put in its folder, the throwaway CA leaves nothing behind.
    void temporary_pki_leaves_nothing()
    {
        // Declared outside the block because the path is needed after pki is destroyed at the
        // closing brace, which is when the folder has to go.
        std::string folder;
        {
            const TemporaryPki pki;
            folder = pki.folder();
            // A file that TemporaryPki did not make. Removing only its own files would leave this
            // one, and a directory that isn't empty can't be removed with rmdir.
            QVERIFY(write_file(folder + "/extra.pem", "x", false));
        }
        QVERIFY(!QFileInfo::exists(QString::fromStdString(folder)));
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The moc file is included below
// because a class with Q_OBJECT that is defined in a source file needs its generated code in that
// same file.
QTEST_GUILESS_MAIN(TestDevService)
#include "test_devservice.moc"
