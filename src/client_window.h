#pragma once

#include "service_protocol.h"
#include "status_announcement.h"

#include <QMainWindow>
#include <QString>

#include <chrono>

class QLabel;
class QPushButton;
class QTimer;

// The client's one window: shows the connection state and the version, and
// keeps the client registered with the service while the user wants it.
class VeltraneClient : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int PING_INTERVAL_MS = 5000;
    // The longest a click or a tick keeps the window from its event loop:
    // desktops call a window that is silent for 5 s "not responding".
    static constexpr ServiceProtocol::Limit HANDLER_BUDGET{4500};
    // What a tick keeps back for the disconnect that follows a failed ping:
    // that disconnect never gets less.
    static constexpr ServiceProtocol::Limit DISCONNECT_RESERVE{500};

    // Talks to the service this build was configured for; tests pass their own.
    explicit VeltraneClient(const ServiceEndpoint &endpoint = ServiceEndpoint::built_in());

    const QString &id() const { return client_id; }

private:
    void setup_ui();
    void setup_connections();
    void toggle_connection();
    void connect_to_server();
    // urgency: how a screen reader is told; the user's own action is told
    // politely, a lost connection assertively.
    void disconnect_from_server(ServiceProtocol::Limit limit,
                                StatusAnnouncement::Politeness urgency);
    void check_connection();
    // Shows the state and what the button now does, for eyes and ears alike.
    void show_state(const QString &state, const QString &button_text,
                    StatusAnnouncement::Politeness urgency);

    // What is left of the running handler's budget.
    ServiceProtocol::Limit time_left() const;

    const QString client_id;
    ServiceProtocol service;
    QLabel *status_label = nullptr;
    QPushButton *connect_button = nullptr;
    bool is_connected = false;
    QTimer *timer = nullptr;
    std::chrono::steady_clock::time_point handler_deadline;
};
