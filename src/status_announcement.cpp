#include "status_announcement.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QtGlobal>

#include <memory>
#include <utility>

namespace {

// Marks the labels that announce their changes; the factory serves only them.
constexpr const char *ANNOUNCES_PROPERTY = "veltrane_announces_changes";
// How urgently the label's last change is told (true: assertively).
constexpr const char *ASSERTIVE_PROPERTY = "veltrane_change_is_assertive";

class NotificationInterface : public QAccessibleWidget
{
public:
    explicit NotificationInterface(QLabel *label)
        : QAccessibleWidget(label, QAccessible::Notification)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return label()->text();
        }
        return QAccessibleWidget::text(kind);
    }

private:
    QLabel *label() const { return static_cast<QLabel *>(widget()); }
};

// Qt asks this only while accessibility is on, and keeps what it returns.
QAccessibleInterface *notification_factory(const QString &class_name, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    if (class_name != QLatin1String("QLabel") || label == nullptr ||
        !label->property(ANNOUNCES_PROPERTY).toBool()) {
        return nullptr;
    }
    return new NotificationInterface(label);
}

// Qt makes a label's interface when it gets its first text, before it is
// marked, and keeps it: only a screen reader's present is worth a new one.
void expose_as_notification(QLabel *label)
{
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(label);
    if (made != nullptr && made->role() != QAccessible::Notification) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

// A screen reader that comes on after the labels were made (as on a desktop:
// Qt learns it from the accessibility bus after the window exists) finds
// them as notifications from the start.
class ReaderStart : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool active) override
    {
        if (active) {
            for (const QPointer<QLabel> &label : std::as_const(labels)) {
                if (label != nullptr) {
                    expose_as_notification(label);
                }
            }
        }
    }

    QVector<QPointer<QLabel>> labels;
};

ReaderStart &reader_start()
{
    // Lives as long as the program: Qt keeps observers to its end.
    static auto *observer = [] {
        auto *made = new ReaderStart;
        // Qt asks the factory installed last first, before QApplication's own.
        QAccessible::installFactory(notification_factory);
        QAccessible::installActivationObserver(made);
        return made;
    }();
    return *observer;
}

} // namespace

namespace StatusAnnouncement {

void announce_changes(QLabel *label)
{
    QVector<QPointer<QLabel>> &labels = reader_start().labels;
    labels.removeAll(nullptr);
    labels.append(label);
    label->setProperty(ANNOUNCES_PROPERTY, true);
    if (QAccessible::isActive()) {
        expose_as_notification(label);
    }
}

void set_text(QLabel *label, const QString &text, const QString &description, Politeness politeness)
{
    label->setText(text);
    // Kept even with accessibility off (a string; Qt sends nothing then), so
    // a screen reader that starts later finds it in step with the text.
    label->setAccessibleDescription(description);
    label->setProperty(ASSERTIVE_PROPERTY, politeness == Politeness::Assertive);
    if (QAccessible::isActive()) {
        // A screen reader may have started after the window.
        expose_as_notification(label);
        const std::unique_ptr<QAccessibleEvent> change = change_event(label);
        QAccessible::updateAccessibility(change.get());
    }
}

std::unique_ptr<QAccessibleEvent> change_event(QLabel *label)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Orca 48 speaks an announcement's message as it is.
    QString message = label->text();
    const QString description = label->accessibleDescription();
    if (!description.isEmpty()) {
        message += QStringLiteral(". ") + description;
    }
    auto announcement = std::make_unique<QAccessibleAnnouncementEvent>(label, message);
    announcement->setPoliteness(label->property(ASSERTIVE_PROPERTY).toBool()
                                    ? QAccessible::AnnouncementPoliteness::Assertive
                                    : QAccessible::AnnouncementPoliteness::Polite);
    return announcement;
#else
    // Qt 5 and Qt 6 before 6.8 have no announcements, and Orca speaks no
    // label's name change: it speaks a notification when one is shown.
    return std::make_unique<QAccessibleEvent>(label, QAccessible::ObjectShow);
#endif
}

} // namespace StatusAnnouncement
