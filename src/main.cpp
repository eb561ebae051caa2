#include "accessibility_bus.h"
#include "client_window.h"
#include "service_protocol.h"

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace {

// On GNOME, Qt's GTK 3 platform theme (Debian's qt5-/qt6-gtk-platformtheme,
// which Qt's own package recommends) starts GTK for its colours and
// dialogs. GTK's accessibility bridge would then register this process on
// the accessibility bus a second time, as an application with no window:
// screen readers would list the client twice, the empty entry first. Qt's
// bridge serves the window, so GTK's is kept off while the application
// object starts the theme; the variable is then as it was, for any program
// that this one starts.
class GtkBridgeOff
{
public:
    GtkBridgeOff() : was_set(qEnvironmentVariableIsSet(VARIABLE)), value(qgetenv(VARIABLE))
    {
        qputenv(VARIABLE, "1");
    }
    ~GtkBridgeOff()
    {
        if (was_set) {
            qputenv(VARIABLE, value);
        } else {
            qunsetenv(VARIABLE);
        }
    }
    GtkBridgeOff(const GtkBridgeOff &) = delete;
    GtkBridgeOff &operator=(const GtkBridgeOff &) = delete;
    GtkBridgeOff(GtkBridgeOff &&) = delete;
    GtkBridgeOff &operator=(GtkBridgeOff &&) = delete;

private:
    static constexpr const char *VARIABLE = "NO_AT_BRIDGE";
    const bool was_set;
    const QByteArray value;
};

} // namespace

int main(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 scales for the screen's density by itself; Qt 5 must be asked
    // before the application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    int status = 0;
    {
        std::optional<GtkBridgeOff> gtk_bridge_off(std::in_place);
        QApplication app(argc, argv);
        gtk_bridge_off.reset();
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
