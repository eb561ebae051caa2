#include "client_window.h"

#include "config.h"
#include "status_announcement.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A modal box as QMessageBox::warning() and critical() make it: one OK
// button, the default. Qt lets a click focus the text's label (to select the
// text), and so tells assistive technology that the label is focusable; Orca
// 50 and later take a focusable label for a control, not for the box's
// message, and leave the text unsaid. Out of the focus chain, it is read as
// the message again; the mouse still selects the text.
void show_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                      const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    // The text may quote what the network sent (a PAC script's error, a
    // server's name): shown as written, never as markup or links.
    box.setTextFormat(Qt::PlainText);
    const QList<QLabel *> labels = box.findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->text() == text) {
            label->setFocusPolicy(Qt::NoFocus);
        }
    }
    box.exec();
}

} // namespace

VeltraneClient::VeltraneClient(const ServiceEndpoint &endpoint)
    : QMainWindow(nullptr), client_id(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      service(endpoint)
{
    setup_ui();
    setup_connections();
    // Screen readers hear every change of the state, whatever has focus.
    StatusAnnouncement::announce_changes(status_label);
}

void VeltraneClient::setup_ui()
{
    setWindowTitle(QStringLiteral("Veltrane AI Client"));
    setGeometry(100, 100, 400, 300);

    auto *main_widget = new QWidget(this);
    setCentralWidget(main_widget);
    auto *layout = new QVBoxLayout(main_widget);

    status_label = new QLabel(QStringLiteral("Not Connected"), main_widget);
    status_label->setObjectName(QStringLiteral("status_label"));
    layout->addWidget(status_label);

    auto *version_label = new QLabel(
        QStringLiteral("Version: ") + QLatin1String(Config::CLIENT_VERSION), main_widget);
    version_label->setObjectName(QStringLiteral("version_label"));
    layout->addWidget(version_label);

    connect_button = new QPushButton(QStringLiteral("Connect to Server"), main_widget);
    connect_button->setObjectName(QStringLiteral("connect_button"));
    layout->addWidget(connect_button);
}

void VeltraneClient::setup_connections()
{
    connect(connect_button, &QPushButton::clicked, this, &VeltraneClient::toggle_connection);
    is_connected = false;
    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("timer"));
    connect(timer, &QTimer::timeout, this, &VeltraneClient::check_connection);
}

ServiceProtocol::Limit VeltraneClient::time_left() const
{
    return std::chrono::duration_cast<ServiceProtocol::Limit>(handler_deadline -
                                                              std::chrono::steady_clock::now());
}

void VeltraneClient::toggle_connection()
{
    handler_deadline = std::chrono::steady_clock::now() + HANDLER_BUDGET;
    if (!is_connected) {
        connect_to_server();
    } else {
        disconnect_from_server(time_left(), StatusAnnouncement::Politeness::Polite);
    }
}

void VeltraneClient::connect_to_server()
{
    const RequestOutcome outcome = service.connect_client(client_id, time_left());
    if (outcome.is_accepted()) {
        is_connected = true;
        show_state(QStringLiteral("Connected"), QStringLiteral("Disconnect"),
                   StatusAnnouncement::Politeness::Polite);
        timer->start(PING_INTERVAL_MS);
    } else if (outcome.has_status()) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Connection Error"),
                         QStringLiteral("Failed to connect to server"));
    } else {
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Error"),
                         QStringLiteral("Connection failed: ") + outcome.description());
    }
}

void VeltraneClient::disconnect_from_server(ServiceProtocol::Limit limit,
                                            StatusAnnouncement::Politeness urgency)
{
    // Whatever the service says, the user wanted out: the outcome is not used.
    service.disconnect_client(client_id, limit);
    is_connected = false;
    show_state(QStringLiteral("Disconnected"), QStringLiteral("Connect to Server"), urgency);
    timer->stop();
}

void VeltraneClient::show_state(const QString &state, const QString &button_text,
                                StatusAnnouncement::Politeness urgency)
{
    // The button first: Orca 48 speaks the focused button's new name at
    // once, cutting off whatever it was saying, so the state must come
    // after it to be heard. Orca 43 does not speak that name change, so the
    // state's announcement says the button's new name too.
    connect_button->setText(button_text);
    StatusAnnouncement::set_text(
        status_label, state, QStringLiteral("The button now reads %1.").arg(button_text), urgency);
}

void VeltraneClient::check_connection()
{
    handler_deadline = std::chrono::steady_clock::now() + HANDLER_BUDGET;
    if (!service.ping(client_id, time_left() - DISCONNECT_RESERVE).is_accepted()) {
        // libcurl ends a request a few ms after its limit, and time_left()
        // rounds down: the reserve is the floor, not what happens to be left.
        disconnect_from_server(std::max(time_left(), DISCONNECT_RESERVE),
                               StatusAnnouncement::Politeness::Assertive);
    }
}
