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
// Only on xcb, only when a launcher runs and Qt would turn accessibility on
// anyway. An address already there is kept when it is the launcher's, and
// replaced when it is not: one left by an earlier bus that has since
// restarted would send every later start to a dead address.
#include "accessibility_bus.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QX11Info>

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

struct ReplyFree
{
    void operator()(void *reply) const { std::free(reply); } // NOLINT(*-no-malloc): xcb's replies
};
template <typename T>
using XcbReply = std::unique_ptr<T, ReplyFree>;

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

// The address on the root window: empty when there is none, or when what is
// there can't be one (another type, or longer than any address).
QByteArray root_address(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t atom = intern_atom(connection, true);
    if (atom == XCB_ATOM_NONE) {
        return {}; // nobody ever named it, so no window has it
    }
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, root, atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         (MAX_ADDRESS_LENGTH / 4) + 1),
        nullptr));
    if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8 || reply->bytes_after != 0) {
        return {};
    }
    return {static_cast<const char *>(xcb_get_property_value(reply.get())),
            xcb_get_property_value_length(reply.get())};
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
    // Qt's own connection, so the address goes to the X server that the
    // window is on (-display, not only $DISPLAY), and Qt reads it back on the
    // same connection, after the change.
    if (!QX11Info::isPlatformX11()) {
        return; // no root window (native Wayland, offscreen ...)
    }
    xcb_connection_t *connection = QX11Info::connection();
    const auto root = static_cast<xcb_window_t>(QX11Info::appRootWindow());
    if (connection == nullptr || root == XCB_WINDOW_NONE) {
        return;
    }
    // Asked first, as it is the cheapest answer where no launcher runs. A
    // launcher that does not answer delays the start by this much, no more.
    // (Connecting to a session bus that accepts and never answers blocks in
    // Qt itself, which connects to it at start-up with or without this.)
    const QDeadlineTimer deadline(LAUNCHER_TIME_LIMIT_MS);
    if (!accessibility_wanted(deadline)) {
        return;
    }
    const QByteArray address = bus_address(deadline);
    if (address.isEmpty() || root_address(connection, root) == address) {
        return; // no launcher to ask, or its address is there already
    }
    const xcb_atom_t atom = intern_atom(connection, false);
    if (atom == XCB_ATOM_NONE) {
        return;
    }
    // Checked, so that the property is in place before Qt reads it. Nothing
    // to do on an error: Qt looks for the bus as before.
    const XcbReply<xcb_generic_error_t> ignored_error(xcb_request_check(
        connection, xcb_change_property_checked(
                        connection, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(address.size()), address.constData())));
}
