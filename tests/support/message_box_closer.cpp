#include "message_box_closer.h"

#include <QApplication>

MessageBoxCloser::MessageBoxCloser()
{
    // A modal box runs its own event loop, which keeps this timer ticking.
    connect(&poll, &QTimer::timeout, this, &MessageBoxCloser::close_open_boxes);
    poll.start(10);
}

void MessageBoxCloser::close_open_boxes()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible()) {
            boxes.append({box->windowTitle(), box->text(), box->icon(), box->parentWidget()});
            box->done(QMessageBox::Ok);
        }
    }
}
