#include "certificates.h"
#include "client_window.h"
#include "https_server.h"
#include "message_box_closer.h"
#include "session_environment.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <chrono>
#include <memory>

namespace {

QString body_client_id(const RecordedRequest &request)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body))
        .object()
        .value(QStringLiteral("client_id"))
        .toString();
}

} // namespace

Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(MessageBoxCloser::Close)

class TestClientWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<WindowDriver> driver;

    LoopbackHttpsServer *server() const { return driver->service(); }

    void open_connected_window()
    {
        driver = std::make_unique<WindowDriver>(*pki);
        driver->click();
        QCOMPARE(driver->state(), WindowDriver::CONNECTED);
    }

private slots:
    void initTestCase()
    {
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
    }

    void cleanup() { driver.reset(); }

    void cleanupTestCase() { pki.reset(); }

    void new_window_layout()
    {
        VeltraneClient client;
        QVERIFY(!client.isVisible()); // the caller decides when to show it
        QVERIFY(client.parent() == nullptr);
        QCOMPARE(client.windowTitle(), QStringLiteral("Veltrane AI Client"));
        QCOMPARE(client.geometry(), QRect(100, 100, 400, 300));
        // The desktop shows the entry's icon; the window names none of its own.
        QVERIFY(client.windowIcon().isNull());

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
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text");

        const QString warning = QStringLiteral("Connection Error");
        const QString refused = QStringLiteral("Failed to connect to server");
        const QString error = QStringLiteral("Error");
        const QString failed = QStringLiteral("Connection failed: "); // followed by the reason
        const Reply no_answer = Reply::of_kind(Reply::Kind::CloseWithoutAnswer);
        QTest::newRow("200") << Reply::with_status(200) << false << QString() << QString();
        QTest::newRow("200 after disconnect")
            << Reply::with_status(200) << true << QString() << QString();
        QTest::newRow("201") << Reply::with_status(201) << false << warning << refused;
        QTest::newRow("201 after disconnect")
            << Reply::with_status(201) << true << warning << refused;
        QTest::newRow("204") << Reply::with_status(204) << false << warning << refused;
        QTest::newRow("500") << Reply::with_status(500) << false << warning << refused;
        QTest::newRow("no answer") << no_answer << false << error << failed;
        QTest::newRow("no answer after disconnect") << no_answer << true << error << failed;
    }

    void connect_outcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, after_disconnect);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);

        driver = std::make_unique<WindowDriver>(*pki);
        QString before = WindowDriver::NOT_CONNECTED;
        if (after_disconnect) {
            driver->click();
            driver->click();
            before = WindowDriver::DISCONNECTED;
        }
        QCOMPARE(driver->state(), before);
        server()->set_reply(WindowDriver::CONNECT_PATH, reply);

        MessageBoxCloser boxes;
        driver->click();

        if (box_title.isEmpty()) {
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
            QVERIFY(boxes.seen().isEmpty());
            return;
        }
        QCOMPARE(driver->state(), before);
        QCOMPARE(boxes.seen().size(), 1);
        const MessageBoxCloser::SeenBox &box = boxes.seen().first();
        QCOMPARE(box.title, box_title);
        QCOMPARE(box.parent, &driver->client());
        if (box_title == QLatin1String("Error")) {
            QCOMPARE(box.icon, QMessageBox::Critical);
            QVERIFY2(box.text.startsWith(box_text) && box.text.size() > box_text.size(),
                     qPrintable(box.text));
        } else {
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.text, box_text);
        }
        QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
        // A screen reader reads the text as the box's message, not as a control.
        QVERIFY(!box.text_focusable);
        // The user may simply try again.
        server()->set_reply(WindowDriver::CONNECT_PATH, Reply::with_status(200));
        driver->click();
        QCOMPARE(driver->state(), WindowDriver::CONNECTED);
    }

    // Either box closes from the keyboard: Return anywhere in it, Space on
    // the OK button, which has the focus.
    void message_box_closes_by_key_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<MessageBoxCloser::Close>("key");
        const Reply refused = Reply::with_status(500);
        const Reply no_answer = Reply::of_kind(Reply::Kind::CloseWithoutAnswer);
        QTest::newRow("refused, Return") << refused << MessageBoxCloser::Close::Return;
        QTest::newRow("refused, Space") << refused << MessageBoxCloser::Close::Space;
        QTest::newRow("no answer, Return") << no_answer << MessageBoxCloser::Close::Return;
        QTest::newRow("no answer, Space") << no_answer << MessageBoxCloser::Close::Space;
    }

    void message_box_closes_by_key()
    {
        QFETCH(Reply, reply);
        QFETCH(MessageBoxCloser::Close, key);
        driver = std::make_unique<WindowDriver>(*pki);
        server()->set_reply(WindowDriver::CONNECT_PATH, reply);
        MessageBoxCloser boxes(key);
        driver->click();
        QCOMPARE(boxes.seen().size(), 1);
        QVERIFY(boxes.seen().first().closed_by_key);
        QVERIFY(boxes.seen().first().text_plain);
        QCOMPARE(driver->state(), WindowDriver::NOT_CONNECTED);
    }

    void service_unreachable_on_connect()
    {
        driver = std::make_unique<WindowDriver>(*pki);
        driver->stop_service();
        MessageBoxCloser boxes;
        driver->click();
        QCOMPARE(driver->state(), WindowDriver::NOT_CONNECTED);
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

        open_connected_window();
        server()->set_reply(WindowDriver::PING_PATH, reply);
        MessageBoxCloser boxes;

        QVERIFY(driver->tick());
        QVERIFY(boxes.seen().isEmpty());
        QCOMPARE(server()->requests_to(WindowDriver::PING_PATH).size(), size_t(1));
        const auto disconnects = server()->requests_to(WindowDriver::DISCONNECT_PATH);
        if (stays_connected) {
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
            QVERIFY(disconnects.empty());
            return;
        }
        // The timer is stopped, so no further ping follows.
        QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
        QCOMPARE(disconnects.size(), size_t(1));
        QCOMPARE(body_client_id(disconnects.front()), driver->client().id());
    }

    void ping_when_service_is_gone()
    {
        open_connected_window();
        driver->stop_service();
        MessageBoxCloser boxes;
        QVERIFY(driver->tick());
        QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
        QVERIFY(boxes.seen().isEmpty());
    }

    // A ping that stalls leaves its disconnect at least 0.5 s: a service that
    // answers the disconnect a fifth of that after the request arrived is
    // still heard, and the tick ends within its time. The other four fifths
    // are the margin for connecting and the TLS handshake, which a loaded
    // machine stretches: 0.1 s, and then 0.25 s, were once too little at a
    // load average of 17 on 2 cores.
    void disconnect_after_a_stalled_ping_is_heard()
    {
        open_connected_window();
        server()->set_reply(WindowDriver::PING_PATH, Reply::of_kind(Reply::Kind::NeverAnswer));
        Reply slow = Reply::with_status(200);
        slow.delay = WindowDriver::DISCONNECT_TIME / 5;
        server()->set_reply(WindowDriver::DISCONNECT_PATH, slow);
        MessageBoxCloser boxes;

        QElapsedTimer clock;
        clock.start();
        QVERIFY(driver->tick());
        const qint64 elapsed = clock.elapsed();

        QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
        QVERIFY(boxes.seen().isEmpty());
        QCOMPARE(server()->requests_to(WindowDriver::DISCONNECT_PATH).size(), size_t(1));
        // Counted before the answer is sent, so it is final once the tick returns.
        QCOMPARE(server()->awaited_delayed_answers(), 1);
        const qint64 limit = (WindowDriver::HANDLER_TIME + WindowDriver::TIMER_SLACK).count();
        QVERIFY2(elapsed <= limit, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        qInfo("a stalled ping and a slow disconnect: %lld ms", elapsed);
    }

    // Each click has its own time, however long the window has been open: a
    // click later than the desktop's 5 s after the start still connects.
    void late_click_gets_its_full_time()
    {
        driver = std::make_unique<WindowDriver>(*pki);
        QTest::qWait(static_cast<int>(
            (WindowDriver::DESKTOP_PATIENCE + std::chrono::milliseconds(500)).count()));
        MessageBoxCloser boxes;
        driver->click();
        QVERIFY2(boxes.seen().isEmpty(), qPrintable(boxes.seen().value(0).text));
        QCOMPARE(driver->state(), WindowDriver::CONNECTED);
    }

    void disconnect_is_unconditional_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::newRow("200") << Reply::with_status(200);
        QTest::newRow("500") << Reply::with_status(500);
        QTest::newRow("no answer") << Reply::of_kind(Reply::Kind::CloseWithoutAnswer);
        QTest::newRow("service gone") << Reply();
    }

    void disconnect_is_unconditional()
    {
        QFETCH(Reply, reply);
        open_connected_window();
        const bool service_gone = QByteArray(QTest::currentDataTag()) == "service gone";
        if (service_gone) {
            driver->stop_service();
        } else {
            server()->set_reply(WindowDriver::DISCONNECT_PATH, reply);
        }
        MessageBoxCloser boxes;
        driver->click();
        QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
        QVERIFY(boxes.seen().isEmpty());
        if (!service_gone) {
            QCOMPARE(server()->requests_to(WindowDriver::DISCONNECT_PATH).size(), size_t(1));
        }
    }

    void reconnect_keeps_the_id()
    {
        open_connected_window();
        QVERIFY(driver->tick());
        driver->click();
        driver->click();
        QCOMPARE(driver->state(), WindowDriver::CONNECTED);
        // A fresh connect waits a full interval before its first ping.
        QVERIFY(driver->timer()->remainingTime() > 4000);
        QVERIFY(driver->tick());

        const QString id = driver->client().id();
        const auto connects = server()->requests_to(WindowDriver::CONNECT_PATH);
        const auto pings = server()->requests_to(WindowDriver::PING_PATH);
        QCOMPARE(connects.size(), size_t(2));
        QCOMPARE(pings.size(), size_t(2));
        QCOMPARE(server()->requests_to(WindowDriver::DISCONNECT_PATH).size(), size_t(1));
        for (const auto &request : connects) {
            QCOMPARE(body_client_id(request), id);
        }
        for (const auto &request : pings) {
            QCOMPARE(QString::fromStdString(request.query), "client_id=" + id);
        }
    }

    void closing_sends_nothing()
    {
        open_connected_window();
        const size_t before = server()->requests().size();
        driver->client().close();
        driver->close_window();
        QCOMPARE(server()->requests().size(), before);
    }
};

QTEST_MAIN(TestClientWindow)
#include "test_client_window.moc"
