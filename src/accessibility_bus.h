#pragma once

#include <QtGlobal>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Makes the window reachable by screen readers in a Wayland session under
// Qt 5 (see accessibility_bus.cpp). Call after the QApplication exists and
// before the first widget is created.
void publish_accessibility_bus();
#else
// Qt 6 finds the accessibility bus by itself.
inline void publish_accessibility_bus() {}
#endif
