#include "window_driver.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <stdexcept>

const QString WindowDriver::CONNECTED = QStringLiteral("Connected | Disconnect | every 5000 ms");
const QString WindowDriver::NOT_CONNECTED =
    QStringLiteral("Not Connected | Connect to Server | stopped");
const QString WindowDriver::DISCONNECTED =
    QStringLiteral("Disconnected | Connect to Server | stopped");

WindowDriver::WindowDriver(const TemporaryPki &pki, bool ipv6)
{
    LoopbackHttpsServer::Options options;
    options.certificate_file = pki.loopback().certificate_file;
    options.key_file = pki.loopback().key_file;
    options.ipv6 = ipv6;
    server = std::make_unique<LoopbackHttpsServer>(options);
    window = std::make_unique<VeltraneClient>(ServiceEndpoint{
        QString::fromStdString(server->base_url()), QString::fromStdString(pki.ca_file())});
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        throw std::runtime_error("the client window was never shown");
    }
}

WindowDriver::~WindowDriver()
{
    window.reset();
    server.reset();
}

QLabel *WindowDriver::status_label() const
{
    return window->findChild<QLabel *>(QStringLiteral("status_label"));
}

QPushButton *WindowDriver::button() const
{
    return window->findChild<QPushButton *>(QStringLiteral("connect_button"));
}

QTimer *WindowDriver::timer() const
{
    return window->findChild<QTimer *>(QStringLiteral("timer"));
}

void WindowDriver::click() const
{
    QTest::mouseClick(button(), Qt::LeftButton);
}

bool WindowDriver::tick() const
{
    return QMetaObject::invokeMethod(timer(), "timeout");
}

QString WindowDriver::state() const
{
    const QTimer *heartbeat = timer();
    QString running = QStringLiteral("stopped");
    if (heartbeat->isActive()) {
        running = QStringLiteral("every %1 ms%2")
                      .arg(heartbeat->interval())
                      .arg(heartbeat->isSingleShot() ? QStringLiteral(" once") : QString());
    }
    return status_label()->text() + QStringLiteral(" | ") + button()->text() +
           QStringLiteral(" | ") + running;
}
