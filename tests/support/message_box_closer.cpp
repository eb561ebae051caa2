/*
 * Polls the application's top-level widgets every 10 ms and, for a visible message box, first
 * records what it shows and then closes it by key or by done(). The record comes first because
 * closing the box lets the blocked caller go on. The two label checks feed that record, and seen()
 * returns the boxes in the order they were handled.
 */
#include "message_box_closer.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QtTest>

namespace {

// The label is found by comparing its text with the box's own, so the first match decides; no
// match or no accessible interface gives false.
bool text_label_focusable(const QMessageBox &box)
{
    const QList<QLabel *> labels = box.findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->text() == box.text()) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
            return accessible && accessible->state().focusable;
        }
    }
    return false;
}

bool text_label_plain(const QMessageBox &box)
{
    const QList<QLabel *> labels = box.findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->text() == box.text()) {
            return label->textFormat() == Qt::PlainText;
        }
    }
    return false;
}

} // namespace

MessageBoxCloser::MessageBoxCloser(Close close_how) : how(close_how)
{
    // A modal box runs its own event loop, which keeps this timer ticking.
    connect(&poll, &QTimer::timeout, this, &MessageBoxCloser::close_open_boxes);
    poll.start(10);
}

void MessageBoxCloser::close_open_boxes()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible()) {
            continue;
        }
        QStringList buttons;
        const QList<QAbstractButton *> box_buttons = box->buttons();
        for (const QAbstractButton *button : box_buttons) {
            // "&Yes" is recorded as "Yes".
            buttons << QString(button->text()).remove(QLatin1Char('&'));
        }
        SeenBox seen{box->windowTitle(),     box->text(), box->icon(),
                     box->parentWidget(),    buttons,     text_label_focusable(*box),
                     text_label_plain(*box), false};
        // A key press is handled at once: the box is hidden when it returns.
        if (how == Close::Return) {
            QTest::keyClick(box, Qt::Key_Return);
        } else if (how == Close::Space && box->focusWidget()) {
            QTest::keyClick(box->focusWidget(), Qt::Key_Space);
        }
        // Must be read before done() below, which would otherwise pass for the key's work.
        seen.closed_by_key = how != Close::Done && !box->isVisible();
        boxes.append(seen);
        if (box->isVisible()) {
            box->done(QMessageBox::Ok);
        }
    }
}
