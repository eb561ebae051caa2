#pragma once

#include "certificates.h"
#include "client_window.h"
#include "https_server.h"

#include <QString>

#include <chrono>
#include <memory>

class QLabel;
class QPushButton;
class QTimer;

// A shown client window wired to its own loopback HTTPS server, and the user's
// and the timer's actions on it.
class WindowDriver
{
public:
    static constexpr const char *CONNECT_PATH = "/api/v1/client/connect";
    static constexpr const char *PING_PATH = "/api/v1/client/ping";
    static constexpr const char *DISCONNECT_PATH = "/api/v1/client/disconnect";

    // What the window promises about time, as the tests' own numbers, not
    // the program's constants. Desktops call a window "not responding" when
    // its event loop has been silent for 5 s.
    static constexpr std::chrono::milliseconds DESKTOP_PATIENCE{5000};
    // Every click and every tick returns to the event loop within 4.5 s...
    static constexpr std::chrono::milliseconds HANDLER_TIME{4500};
    // ...give or take libcurl's timer granularity and the window's own work.
    static constexpr std::chrono::milliseconds TIMER_SLACK{250};
    static_assert(HANDLER_TIME + TIMER_SLACK < DESKTOP_PATIENCE,
                  "a handler within its time never looks hung");
    // After a failed ping, the disconnect still has at least 0.5 s.
    static constexpr std::chrono::milliseconds DISCONNECT_TIME{500};

    explicit WindowDriver(const TemporaryPki &pki, bool ipv6 = false);
    ~WindowDriver();

    LoopbackHttpsServer *service() const { return server.get(); }
    // Nobody answers on the service's port afterwards.
    void stop_service() { server.reset(); }
    VeltraneClient &client() const { return *window; }
    void close_window() { window.reset(); }

    QLabel *status_label() const;
    QPushButton *button() const;
    QTimer *timer() const;

    void click() const;
    // What the heartbeat timer does when it fires, without waiting 5 s for it.
    bool tick() const;

    // Status text, button text and whether the timer runs, as one string:
    static const QString CONNECTED;
    static const QString NOT_CONNECTED;
    static const QString DISCONNECTED;
    QString state() const;

private:
    std::unique_ptr<LoopbackHttpsServer> server;
    std::unique_ptr<VeltraneClient> window;
};
