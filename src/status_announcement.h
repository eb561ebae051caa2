#pragma once

#include <cstdint>
#include <memory>

class QAccessibleEvent;
class QLabel;
class QString;

// A label whose every change screen readers announce, whichever widget or
// application has focus. The label is exposed over the accessibility bus as
// a notification whose name is its text (readers never skip a notification's
// events). Where Qt can make a screen reader speak a message (Qt 6.8's
// announcements, which Orca 48 speaks), each change is announced as one;
// elsewhere it is told as the notification being shown, which Orca speaks as
// "notification", the text and the description. The label looks and behaves
// as before.
namespace StatusAnnouncement {

// How urgently a change is told, as Qt's announcements take it: an
// assertive one interrupts what the reader is saying, a polite one waits.
enum class Politeness : std::uint8_t
{
    Polite,
    Assertive
};

// Makes label announce its changes; call it once, before set_text.
void announce_changes(QLabel *label);

// Sets label's text, its accessible description (never shown) and how
// urgently the change is told and, when a screen reader listens, tells it
// change_event(). With accessibility off, no accessible interface is made
// and no event is sent.
void set_text(QLabel *label, const QString &text, const QString &description,
              Politeness politeness);

// What set_text tells a screen reader of label's last change: an
// announcement of its text and description, with the politeness set_text
// was given, where Qt has announcements; else the notification being shown.
std::unique_ptr<QAccessibleEvent> change_event(QLabel *label);

} // namespace StatusAnnouncement
