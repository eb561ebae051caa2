#pragma once

#include "certificates.h"
#include "client_window.h"
#include "https_server.h"

#include <QString>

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

// Keeps tests on loopback even where a proxy is configured, in the
// environment or in the desktop's settings.
void clear_proxy_environment();
