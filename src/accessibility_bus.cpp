// Debian 12's Qt 5.15.8 (qtbase-opensource-src 5.15.8+dfsg-11+deb12u3, its
// patch a11y_root.diff) makes the AT-SPI bridge post a queued
// enabledChanged(true) when it is created. Without the AT_SPI_BUS property on
// the X root window, Qt asks the session bus for the accessibility bus's
// address asynchronously, and the queued call usually runs before the reply:
// the bridge then registers on a connection that is not connected yet, and
// never again once it is. Screen readers never see the window. That happens
// under XWayland, where the bus launcher publishes no address on the root
// window. Publishing it here, as the launcher does in X11 sessions, makes Qt
// connect synchronously when it creates the bridge, so the race can't happen.
// Only on xcb, only when the property is missing, a launcher runs and Qt
// would turn accessibility on anyway.
#include "accessibility_bus.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <xcb/xcb.h>

namespace {

// The most that the launcher's answers may take, both together.
constexpr int LAUNCHER_TIME_LIMIT_MS = 500;
// A D-Bus address is short; anything longer is not one.
constexpr int MAX_ADDRESS_LENGTH = 4096;
constexpr std::string_view ATOM_NAME = "AT_SPI_BUS";

struct ConnectionCloser
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct ReplyFree
{
    void operator()(void *reply) const { std::free(reply); } // NOLINT(*-no-malloc): xcb's replies
};
template <typename T>
using XcbReply = std::unique_ptr<T, ReplyFree>;

xcb_window_t root_window(xcb_connection_t *connection, int screen_number)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem <= 0) {
        return XCB_WINDOW_NONE;
    }
    return screens.data->root;
}

xcb_atom_t intern_atom(xcb_connection_t *connection, bool only_if_exists)
{
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, only_if_exists ? 1 : 0, static_cast<uint16_t>(ATOM_NAME.size()),
                        ATOM_NAME.data()),
        nullptr));
    if (!reply) {
        return XCB_ATOM_NONE;
    }
    return reply->atom;
}

bool root_has_address(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t atom = intern_atom(connection, true);
    if (atom == XCB_ATOM_NONE) {
        return false; // nobody ever named it, so no window has it
    }
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_STRING, 0, 0), nullptr));
    return reply && reply->type == XCB_ATOM_STRING;
}

// Asks the bus launcher on the session bus, which is never started for this:
// no launcher, no screen reader to serve. Waits at most until `deadline`.
QDBusMessage ask_launcher(const QDBusMessage &call, const QDeadlineTimer &deadline)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected() || deadline.hasExpired()) {
        return {};
    }
    QDBusMessage message = call;
    message.setAutoStartService(false);
    return session.call(message, QDBus::Block, static_cast<int>(deadline.remainingTime()));
}

// Whether Qt turns accessibility on by itself: publishing the address turns
// it on whatever the desktop's switches say, and costs start-up time.
bool accessibility_wanted(const QDeadlineTimer &deadline)
{
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
        return true;
    }
    const QDBusMessage reply = ask_launcher(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"))
            << QStringLiteral("org.a11y.Status"),
        deadline);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return false;
    }
    const auto status = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    return status.value(QStringLiteral("ScreenReaderEnabled")).toBool() ||
           status.value(QStringLiteral("IsEnabled")).toBool();
}

// The accessibility bus's address, or empty.
QByteArray bus_address(const QDeadlineTimer &deadline)
{
    const QDBusMessage reply =
        ask_launcher(QDBusMessage::createMethodCall(
                         QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                         QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                     deadline);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return {};
    }
    QByteArray address = reply.arguments().constFirst().toString().toLatin1();
    if (address.isEmpty() || address.size() > MAX_ADDRESS_LENGTH || address.contains('\0')) {
        return {};
    }
    return address;
}

} // namespace

void publish_accessibility_bus()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return; // no root window (native Wayland, offscreen ...)
    }
    // Asked first, as it is the cheapest answer where no launcher runs. A
    // launcher that does not answer delays the start by this much, no more.
    // (Connecting to a session bus that accepts and never answers blocks in
    // Qt itself, which connects to it at start-up with or without this.)
    const QDeadlineTimer deadline(LAUNCHER_TIME_LIMIT_MS);
    if (!accessibility_wanted(deadline)) {
        return;
    }
    int screen_number = 0;
    const XcbConnection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()) != 0) {
        return;
    }
    const xcb_window_t root = root_window(connection.get(), screen_number);
    if (root == XCB_WINDOW_NONE || root_has_address(connection.get(), root)) {
        return; // an X11 session: the launcher published it already
    }
    const QByteArray address = bus_address(deadline);
    if (address.isEmpty()) {
        return;
    }
    const xcb_atom_t atom = intern_atom(connection.get(), false);
    if (atom == XCB_ATOM_NONE) {
        return;
    }
    // Checked, so that the property is in place before Qt reads it on its own
    // connection. Nothing to do on an error: Qt looks for the bus as before.
    const XcbReply<xcb_generic_error_t> ignored_error(xcb_request_check(
        connection.get(), xcb_change_property_checked(
                              connection.get(), XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_STRING,
                              8, static_cast<uint32_t>(address.size()), address.constData())));
}
