// What publish_accessibility_bus() costs a fresh process (Qt 5, on $DISPLAY).
// Prints two times in milliseconds: connecting to the session bus, which
// Qt's accessibility bridge does anyway a little later in every start, and
// then the call itself.
#include "accessibility_bus.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    const QApplication app(argc, argv);
    QElapsedTimer timer;
    timer.start();
    static_cast<void>(QDBusConnection::sessionBus().isConnected());
    const qint64 connected = timer.nsecsElapsed();
    publish_accessibility_bus();
    const qint64 published = timer.nsecsElapsed();
    std::printf("%.3f %.3f\n", static_cast<double>(connected) / 1e6,
                static_cast<double>(published - connected) / 1e6);
    return 0;
}
