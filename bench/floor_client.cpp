// The client as src/main.cpp starts it, less publish_accessibility_bus(): the
// floor against which that call's start-up cost is measured (Qt 5 only).
#include "client_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral(VELTRANE_APP_ID));
    VeltraneClient window;
    window.show();
    return QApplication::exec();
}
