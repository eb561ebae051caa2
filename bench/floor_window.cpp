// The floor with the client's widgets: the same window, labels and button,
// laid out the same way, with no service link behind them. Built a second
// time as floor_window_libcurl, which also loads libcurl without using it,
// to show what loading the library alone costs, and a third time as
// floor_window_gio, which loads libcurl and GIO (GNOME's proxy settings), as
// the client does.
// GIO first: Qt defines "signals" as a keyword, which GIO's headers use as a name.
#ifdef FLOOR_LOADS_GIO
#include <gio/gio.h>
#endif

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#ifdef FLOOR_LOADS_LIBCURL
#include <curl/curl.h>
#endif

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Floor window"));
    window.setGeometry(100, 100, 400, 300);
    auto *central = new QWidget(&window);
    window.setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(new QLabel(QStringLiteral("Not Connected"), central));
    layout->addWidget(new QLabel(QStringLiteral("Version: 1.0.0"), central));
    layout->addWidget(new QPushButton(QStringLiteral("Connect to Server"), central));
#ifdef FLOOR_LOADS_LIBCURL
    // A real reference, so that the linker keeps the library.
    volatile auto version = &curl_version;
    static_cast<void>(version);
#endif
#ifdef FLOOR_LOADS_GIO
    volatile auto lookup = &g_settings_schema_source_get_default;
    static_cast<void>(lookup);
#endif
    window.show();
    return QApplication::exec();
}
