#include "accessibility_bus.h"
#include "client_window.h"
#include "service_protocol.h"

#include <QApplication>

int main(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 scales for the screen's density by itself; Qt 5 must be asked
    // before the application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    int status = 0;
    {
        QApplication app(argc, argv);
        // Lets the desktop match the window to its entry, icon included (the
        // Wayland app id, for one).
        QApplication::setDesktopFileName(QStringLiteral(VELTRANE_APP_ID));
        // Before the first widget: Qt sets up its accessibility bridge with it.
        publish_accessibility_bus();
        VeltraneClient window;
        window.show();
        status = QApplication::exec();
    }
    return ServiceProtocol::finish_process(status);
}
