#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

// Reads and dismisses the modal message boxes that a call under test opens,
// so that the call returns. Active from construction to destruction.
class MessageBoxCloser : public QObject
{
    Q_OBJECT

public:
    // How a box is closed: by its own done(), or as a user does from the
    // keyboard. A box that a key leaves open is closed by done() after it.
    enum class Close
    {
        Done,
        Return,
        Space
    };

    struct SeenBox
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QWidget *parent;
        QStringList buttons; // their texts, without mnemonics
        // Whether the label showing the text tells assistive technology that
        // it takes the focus: a screen reader then takes it for a control,
        // not for the box's message.
        bool text_focusable;
        // Whether the text is shown as written: markup in it (a PAC
        // script's error, say) is neither drawn nor followed as a link.
        bool text_plain;
        bool closed_by_key; // the key of Close closed it
    };

    explicit MessageBoxCloser(Close how = Close::Done);

    const QVector<SeenBox> &seen() const { return boxes; }

private:
    void close_open_boxes();

    Close how;
    QTimer poll;
    QVector<SeenBox> boxes;
};
