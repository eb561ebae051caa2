#include "certificates.h"
#include "message_box_closer.h"
#include "session_environment.h"
#include "status_announcement.h"
#include "window_driver.h"

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVector>
#include <QtTest>

#include <memory>
#include <utility>

Q_DECLARE_METATYPE(StatusAnnouncement::Politeness)

namespace {

QPointer<QLabel> watched;
int interfaces_asked_for = 0;

// Installed after the program's own factory, and so asked first; makes nothing.
QAccessibleInterface *count_requests(const QString &, QObject *object)
{
    if (object != nullptr && object == watched) {
        ++interfaces_asked_for;
    }
    return nullptr;
}

} // namespace

// What the user or the timer does to the window.
enum Step
{
    Connect,
    DisconnectButton,
    FailedPing
};

// The status label's changes, as a screen reader gets them. Orca itself
// speaks them in tests/e2e/test_orca.sh.
class TestStatusAnnouncement : public QObject
{
    Q_OBJECT

    std::unique_ptr<TemporaryPki> pki;
    std::unique_ptr<WindowDriver> driver;

    void take(Step step)
    {
        switch (step) {
        case Connect:
            driver->click();
            QCOMPARE(driver->state(), WindowDriver::CONNECTED);
            break;
        case DisconnectButton:
            driver->click();
            QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
            break;
        case FailedPing:
            driver->stop_service();
            QVERIFY(driver->tick());
            QCOMPARE(driver->state(), WindowDriver::DISCONNECTED);
            break;
        }
    }

private slots:
    void initTestCase()
    {
        clear_proxy_environment();
        pki = std::make_unique<TemporaryPki>();
    }

    void cleanup() { driver.reset(); }

    void cleanupTestCase() { pki.reset(); }

    // What a screen reader that asks the label finds: a notification
    // whose name follows the text. (On this platform no screen reader is
    // ever on, so the window's own label keeps the plain interface Qt made
    // for it first; that each change is told needs a real accessibility
    // bus: Orca hears it in tests/e2e/test_orca.sh.)
    void label_is_a_notification()
    {
        QLabel status;
        QLabel other;
        StatusAnnouncement::announce_changes(&status);
        StatusAnnouncement::set_text(&status, QStringLiteral("Connected"), QStringLiteral("one"),
                                     StatusAnnouncement::Politeness::Polite);
        other.setText(QStringLiteral("Version: 1.0.0"));

        QAccessibleInterface *exposed = QAccessible::queryAccessibleInterface(&status);
        QVERIFY(exposed != nullptr);
        QCOMPARE(exposed->role(), QAccessible::Notification);
        QCOMPARE(exposed->text(QAccessible::Name), QStringLiteral("Connected"));
        QCOMPARE(exposed->text(QAccessible::Description), QStringLiteral("one"));
        StatusAnnouncement::set_text(&status, QStringLiteral("Disconnected"), QStringLiteral("two"),
                                     StatusAnnouncement::Politeness::Assertive);
        QCOMPARE(exposed->text(QAccessible::Name), QStringLiteral("Disconnected"));
        QCOMPARE(exposed->text(QAccessible::Description), QStringLiteral("two"));
        QCOMPARE(status.text(), QStringLiteral("Disconnected"));

        QAccessibleInterface *plain = QAccessible::queryAccessibleInterface(&other);
        QVERIFY(plain != nullptr);
        QCOMPARE(plain->role(), QAccessible::StaticText);
    }

    // What a screen reader is told of a change. Qt 6.8 and later announce
    // it: the message holds the state, then what the button now reads, with
    // the politeness asked for (Orca 48 speaks the message). Before 6.8 the
    // notification is shown again, which Orca speaks with its text and
    // description.
    void change_is_told_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("description");
        QTest::addColumn<StatusAnnouncement::Politeness>("politeness");
        QTest::addColumn<QString>("message");
        QTest::newRow("connected")
            << QStringLiteral("Connected") << QStringLiteral("The button now reads Disconnect.")
            << StatusAnnouncement::Politeness::Polite
            << QStringLiteral("Connected. The button now reads Disconnect.");
        QTest::newRow("connection lost")
            << QStringLiteral("Disconnected")
            << QStringLiteral("The button now reads Connect to Server.")
            << StatusAnnouncement::Politeness::Assertive
            << QStringLiteral("Disconnected. The button now reads Connect to Server.");
        QTest::newRow("no description")
            << QStringLiteral("Connected") << QString() << StatusAnnouncement::Politeness::Assertive
            << QStringLiteral("Connected");
    }

    void change_is_told()
    {
        QFETCH(QString, text);
        QFETCH(QString, description);
        QFETCH(StatusAnnouncement::Politeness, politeness);
        QFETCH(QString, message);
        QLabel status;
        StatusAnnouncement::announce_changes(&status);
        StatusAnnouncement::set_text(&status, text, description, politeness);
        const std::unique_ptr<QAccessibleEvent> told = StatusAnnouncement::change_event(&status);
        QVERIFY(told != nullptr);
        QCOMPARE(told->object(), &status);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        QCOMPARE(told->type(), QAccessible::Announcement);
        const auto *announcement = static_cast<const QAccessibleAnnouncementEvent *>(told.get());
        QCOMPARE(announcement->message(), message);
        QCOMPARE(announcement->politeness(), politeness == StatusAnnouncement::Politeness::Assertive
                                                 ? QAccessible::AnnouncementPoliteness::Assertive
                                                 : QAccessible::AnnouncementPoliteness::Polite);
#else
        QCOMPARE(told->type(), QAccessible::ObjectShow);
        // What Orca reads from the notification it is shown.
        QAccessibleInterface *exposed = QAccessible::queryAccessibleInterface(&status);
        QVERIFY(exposed != nullptr);
        QCOMPARE(exposed->role(), QAccessible::Notification);
        QCOMPARE(exposed->text(QAccessible::Name), text);
        QCOMPARE(exposed->text(QAccessible::Description), description);
        Q_UNUSED(message)
#endif
    }

    // Orca speaks the notification's description after its text: it tells
    // what the button now reads, in step with the button at every change.
    // It is kept with accessibility off too, so a screen reader that starts
    // later finds it right. At start the focused button speaks for itself.
    void description_follows_the_button_data()
    {
        QTest::addColumn<QVector<int>>("steps");
        QTest::addColumn<QString>("button");
        QTest::newRow("start") << QVector<int>{} << QStringLiteral("Connect to Server");
        QTest::newRow("connect") << QVector<int>{Connect} << QStringLiteral("Disconnect");
        QTest::newRow("disconnect button")
            << QVector<int>{Connect, DisconnectButton} << QStringLiteral("Connect to Server");
        QTest::newRow("failed ping")
            << QVector<int>{Connect, FailedPing} << QStringLiteral("Connect to Server");
        QTest::newRow("connect again")
            << QVector<int>{Connect, DisconnectButton, Connect} << QStringLiteral("Disconnect");
    }

    void description_follows_the_button()
    {
        QFETCH(QVector<int>, steps);
        QFETCH(QString, button);
        driver = std::make_unique<WindowDriver>(*pki);
        MessageBoxCloser boxes;
        for (int step : std::as_const(steps)) {
            take(static_cast<Step>(step));
        }
        QCOMPARE(driver->button()->text(), button);
        const QString description = driver->status_label()->accessibleDescription();
        if (steps.isEmpty()) {
            QCOMPARE(description, QString());
        } else {
            QCOMPARE(description, QStringLiteral("The button now reads %1.").arg(button));
        }
        // What a screen reader that asks the label gets.
        QAccessibleInterface *label = QAccessible::queryAccessibleInterface(driver->status_label());
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(QAccessible::Description), description);
    }

    // The user's own Space is told politely, a connection lost to a failed
    // ping assertively (with Qt 6.8 and later, which announce changes).
    void lost_connection_is_assertive_data()
    {
        QTest::addColumn<QVector<int>>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("assertive");
        QTest::newRow("connect") << QVector<int>{Connect} << QStringLiteral("Connected") << false;
        QTest::newRow("disconnect button")
            << QVector<int>{Connect, DisconnectButton} << QStringLiteral("Disconnected") << false;
        QTest::newRow("failed ping")
            << QVector<int>{Connect, FailedPing} << QStringLiteral("Disconnected") << true;
    }

    void lost_connection_is_assertive()
    {
        QFETCH(QVector<int>, steps);
        QFETCH(QString, state);
        QFETCH(bool, assertive);
        driver = std::make_unique<WindowDriver>(*pki);
        MessageBoxCloser boxes;
        for (int step : std::as_const(steps)) {
            take(static_cast<Step>(step));
        }
        const std::unique_ptr<QAccessibleEvent> told =
            StatusAnnouncement::change_event(driver->status_label());
        QVERIFY(told != nullptr);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        QCOMPARE(told->type(), QAccessible::Announcement);
        const auto *announcement = static_cast<const QAccessibleAnnouncementEvent *>(told.get());
        QVERIFY2(announcement->message().startsWith(state + QLatin1Char('.')),
                 qPrintable(announcement->message()));
        QCOMPARE(announcement->politeness(), assertive
                                                 ? QAccessible::AnnouncementPoliteness::Assertive
                                                 : QAccessible::AnnouncementPoliteness::Polite);
#else
        QCOMPARE(told->type(), QAccessible::ObjectShow);
        QCOMPARE(driver->status_label()->text(), state);
        Q_UNUSED(assertive)
#endif
    }

    // With no screen reader (as on this platform), the window makes
    // nothing for its status label, whatever happens to it.
    void nothing_without_a_reader()
    {
        QVERIFY(!QAccessible::isActive());
        watched = nullptr;
        interfaces_asked_for = 0;
        QAccessible::installFactory(count_requests);
        driver = std::make_unique<WindowDriver>(*pki);
        watched = driver->status_label();
        MessageBoxCloser boxes;
        take(Connect);
        take(DisconnectButton);
        take(Connect);
        take(FailedPing);
        QAccessible::removeFactory(count_requests);
        QCOMPARE(interfaces_asked_for, 0);
    }
};

QTEST_MAIN(TestStatusAnnouncement)
#include "test_status_announcement.moc"
