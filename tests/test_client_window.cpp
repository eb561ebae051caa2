#include "client_window.h"
#include "https_test_server.h"
#include "message_box_closer.h"
#include "test_certificates.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

const char *const CONNECT_PATH = "/api/v1/client/connect";
const char *const PING_PATH = "/api/v1/client/ping";
const char *const DISCONNECT_PATH = "/api/v1/client/disconnect";

QString body_client_id(const RecordedRequest &request)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body))
        .object()
        .value(QStringLiteral("client_id"))
        .toString();
}

} // namespace

Q_DECLARE_METATYPE(Reply)

class TestClientWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<VeltraneClient> window;

    void open_window()
    {
        HttpsTestServer::Options options;
        options.certificate_file = pki->loopback().certificate_file;
        options.key_file = pki->loopback().key_file;
        server = std::make_unique<HttpsTestServer>(options);
        window = std::make_unique<VeltraneClient>(ServiceEndpoint{
            QString::fromStdString(server->base_url()), QString::fromStdString(pki->ca_file())});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    QLabel *status_label() const { return window->findChild<QLabel *>("status_label"); }
    QPushButton *button() const { return window->findChild<QPushButton *>("connect_button"); }
    QTimer *timer() const { return window->findChild<QTimer *>("timer"); }

    void click() const { QTest::mouseClick(button(), Qt::LeftButton); }
    // What the heartbeat timer does when it fires, without waiting 5 s for it.
    void tick() const { QVERIFY(QMetaObject::invokeMethod(timer(), "timeout")); }

    void connect_window()
    {
        click();
        QCOMPARE(status_label()->text(), QStringLiteral("Connected"));
    }

    void verify_state(const QString &status, const QString &button_text, bool running) const
    {
        QCOMPARE(status_label()->text(), status);
        QCOMPARE(button()->text(), button_text);
        QCOMPARE(timer()->isActive(), running);
        if (running) {
            QCOMPARE(timer()->interval(), 5000);
            QVERIFY(!timer()->isSingleShot());
        }
    }

private slots:
    void initTestCase()
    {
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            qunsetenv(name);
        }
        pki = std::make_unique<TestPki>();
    }

    void cleanup()
    {
        window.reset();
        server.reset();
    }

    void cleanupTestCase() { pki.reset(); }

    void new_window_layout()
    {
        VeltraneClient client;
        QVERIFY(!client.isVisible()); // the caller decides when to show it
        QVERIFY(client.parent() == nullptr);
        QCOMPARE(client.windowTitle(), QStringLiteral("Veltrane AI Client"));
        QCOMPARE(client.geometry(), QRect(100, 100, 400, 300));

        auto *layout = qobject_cast<QVBoxLayout *>(client.centralWidget()->layout());
        QVERIFY(layout);
        QCOMPARE(layout->count(), 3);
        auto *status = qobject_cast<QLabel *>(layout->itemAt(0)->widget());
        auto *version = qobject_cast<QLabel *>(layout->itemAt(1)->widget());
        auto *connect = qobject_cast<QPushButton *>(layout->itemAt(2)->widget());
        QVERIFY(status && version && connect);
        QCOMPARE(status->text(), QStringLiteral("Not Connected"));
        QCOMPARE(version->text(), QStringLiteral("Version: 1.0.0"));
        QCOMPARE(connect->text(), QStringLiteral("Connect to Server"));
        QVERIFY(connect->isEnabled());

        client.show();
        QVERIFY(QTest::qWaitForWindowExposed(&client));
        QVERIFY(status->geometry().bottom() < version->geometry().top());
        QVERIFY(version->geometry().bottom() < connect->geometry().top());

        auto *heartbeat = client.findChild<QTimer *>("timer");
        QVERIFY(heartbeat && heartbeat->parent() == &client);
        QVERIFY(!heartbeat->isActive());
    }

    void client_id_form()
    {
        const QRegularExpression canonical_v4(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> ids;
        for (int i = 0; i < 500; ++i) {
            VeltraneClient client;
            const QString id = client.id();
            QCOMPARE(id.size(), 36);
            QVERIFY2(canonical_v4.match(id).hasMatch(), qPrintable(id));
            QCOMPARE(client.id(), id);
            ids.insert(id);
        }
        QCOMPARE(ids.size(), 500);
    }

    void connect_outcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("after_disconnect");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text_prefix");

        const QString warning_title = QStringLiteral("Connection Error");
        const QString warning_text = QStringLiteral("Failed to connect to server");
        QTest::newRow("200") << Reply::with_status(200) << false << true << QString() << QString();
        QTest::newRow("200 after disconnect")
            << Reply::with_status(200) << true << true << QString() << QString();
        QTest::newRow("201") << Reply::with_status(201) << false << false << warning_title
                             << warning_text;
        QTest::newRow("201 after disconnect")
            << Reply::with_status(201) << true << false << warning_title << warning_text;
        QTest::newRow("204") << Reply::with_status(204) << false << false << warning_title
                             << warning_text;
        QTest::newRow("500") << Reply::with_status(500) << false << false << warning_title
                             << warning_text;
        QTest::newRow("no answer")
            << Reply::of_kind(Reply::Kind::CloseWithoutAnswer) << false << false
            << QStringLiteral("Error") << QStringLiteral("Connection failed: ");
        QTest::newRow("no answer after disconnect")
            << Reply::of_kind(Reply::Kind::ResetWithoutAnswer) << true << false
            << QStringLiteral("Error") << QStringLiteral("Connection failed: ");
    }

    void connect_outcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, after_disconnect);
        QFETCH(bool, connected);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text_prefix);

        open_window();
        QString status_before = QStringLiteral("Not Connected");
        if (after_disconnect) {
            connect_window();
            click();
            status_before = QStringLiteral("Disconnected");
        }
        server->set_reply(CONNECT_PATH, reply);

        MessageBoxCloser boxes;
        click();

        if (connected) {
            verify_state(QStringLiteral("Connected"), QStringLiteral("Disconnect"), true);
            QVERIFY(boxes.seen().isEmpty());
            return;
        }
        verify_state(status_before, QStringLiteral("Connect to Server"), false);
        QCOMPARE(boxes.seen().size(), 1);
        const MessageBoxCloser::SeenBox &box = boxes.seen().first();
        QCOMPARE(box.title, box_title);
        QCOMPARE(box.parent, window.get());
        QVERIFY2(box.text.startsWith(box_text_prefix), qPrintable(box.text));
        if (box_title == QLatin1String("Error")) {
            QCOMPARE(box.icon, QMessageBox::Critical);
            QVERIFY(box.text.size() > box_text_prefix.size()); // carries the reason
        } else {
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.text, box_text_prefix);
        }
        // The user may simply try again.
        server->set_reply(CONNECT_PATH, Reply::with_status(200));
        click();
        verify_state(QStringLiteral("Connected"), QStringLiteral("Disconnect"), true);
    }

    void service_unreachable_on_connect()
    {
        open_window();
        server.reset(); // nobody listens on the port any more
        MessageBoxCloser boxes;
        click();
        verify_state(QStringLiteral("Not Connected"), QStringLiteral("Connect to Server"), false);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().title, QStringLiteral("Error"));
        QVERIFY(boxes.seen().first().text.startsWith(QStringLiteral("Connection failed: ")));
    }

    void ping_outcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("stays_connected");

        QTest::newRow("200") << Reply::with_status(200) << true;
        QTest::newRow("200 malformed body") << Reply::with_status(200, "<html>") << true;
        QTest::newRow("500") << Reply::with_status(500) << false;
        QTest::newRow("404") << Reply::with_status(404) << false;
        QTest::newRow("204") << Reply::with_status(204) << false;
        QTest::newRow("connection reset")
            << Reply::of_kind(Reply::Kind::ResetWithoutAnswer) << false;
    }

    void ping_outcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, stays_connected);

        open_window();
        connect_window();
        server->set_reply(PING_PATH, reply);
        MessageBoxCloser boxes;

        tick();
        tick();
        QVERIFY(boxes.seen().isEmpty());
        const auto pings = server->requests_to(PING_PATH);
        const auto disconnects = server->requests_to(DISCONNECT_PATH);
        if (stays_connected) {
            verify_state(QStringLiteral("Connected"), QStringLiteral("Disconnect"), true);
            QCOMPARE(pings.size(), size_t(2));
            QVERIFY(disconnects.empty());
            return;
        }
        // The first failed ping ends it; the timer is stopped, so no second tick arrives
        // in real life. The second tick() above only proves a stray one changes nothing.
        verify_state(QStringLiteral("Disconnected"), QStringLiteral("Connect to Server"), false);
        QCOMPARE(disconnects.size(), size_t(pings.size() == 1 ? 1 : 2));
        QCOMPARE(body_client_id(disconnects.front()), window->id());
    }

    void ping_when_service_is_gone()
    {
        open_window();
        connect_window();
        server.reset();
        MessageBoxCloser boxes;
        tick();
        verify_state(QStringLiteral("Disconnected"), QStringLiteral("Connect to Server"), false);
        QVERIFY(boxes.seen().isEmpty());
    }

    void disconnect_is_unconditional_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::newRow("200") << Reply::with_status(200);
        QTest::newRow("500") << Reply::with_status(500);
        QTest::newRow("no answer") << Reply::of_kind(Reply::Kind::CloseWithoutAnswer);
    }

    void disconnect_is_unconditional()
    {
        QFETCH(Reply, reply);
        open_window();
        connect_window();
        server->set_reply(DISCONNECT_PATH, reply);
        MessageBoxCloser boxes;
        click();
        verify_state(QStringLiteral("Disconnected"), QStringLiteral("Connect to Server"), false);
        QVERIFY(boxes.seen().isEmpty());
        QCOMPARE(server->requests_to(DISCONNECT_PATH).size(), size_t(1));
    }

    void disconnect_while_unreachable()
    {
        open_window();
        connect_window();
        server.reset();
        MessageBoxCloser boxes;
        click();
        verify_state(QStringLiteral("Disconnected"), QStringLiteral("Connect to Server"), false);
        QVERIFY(boxes.seen().isEmpty());
    }

    void reconnect_keeps_the_id()
    {
        open_window();
        connect_window();
        tick();
        click();
        connect_window();
        // A fresh connect waits a full interval before its first ping.
        QVERIFY(timer()->remainingTime() > 4000);
        tick();

        const auto connects = server->requests_to(CONNECT_PATH);
        const auto pings = server->requests_to(PING_PATH);
        QCOMPARE(connects.size(), size_t(2));
        QCOMPARE(pings.size(), size_t(2));
        QCOMPARE(server->requests_to(DISCONNECT_PATH).size(), size_t(1));
        for (const auto &request : connects) {
            QCOMPARE(body_client_id(request), window->id());
        }
        for (const auto &request : pings) {
            QCOMPARE(QString::fromStdString(request.query), "client_id=" + window->id());
        }
    }

    void closing_sends_nothing()
    {
        open_window();
        connect_window();
        const size_t before = server->requests().size();
        window->close();
        window.reset();
        QCOMPARE(server->requests().size(), before);
    }
};

QTEST_MAIN(TestClientWindow)
#include "test_client_window.moc"
