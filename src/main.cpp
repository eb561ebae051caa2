#include "client_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    VeltraneClient window;
    window.show();
    return QApplication::exec();
}
