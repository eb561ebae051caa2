#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

// Reads and dismisses the modal message boxes that a call under test opens,
// so that the call returns. Active from construction to destruction.
class MessageBoxCloser : public QObject
{
    Q_OBJECT

public:
    struct SeenBox
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QWidget *parent;
    };

    MessageBoxCloser();

    const QVector<SeenBox> &seen() const { return boxes; }

private:
    void close_open_boxes();

    QTimer poll;
    QVector<SeenBox> boxes;
};
