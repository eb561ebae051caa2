#pragma once

class QLabel;
class QString;

// A label whose every change screen readers announce, whichever widget has
// focus. Orca ignores a label's name changes; it speaks a notification when
// one is shown. So the label is exposed over the accessibility bus as a
// notification whose name is its text, and each change of its text is told
// as that notification being shown. The label looks and behaves as before.
namespace StatusAnnouncement {

// Makes label announce its changes; call it once, before set_text.
void announce_changes(QLabel *label);

// Sets label's text and its accessible description (never shown) and, when
// a screen reader listens, announces both: Orca says "notification", the
// text, then the description. With accessibility off, no accessible
// interface is made and no event is sent.
void set_text(QLabel *label, const QString &text, const QString &description);

} // namespace StatusAnnouncement
