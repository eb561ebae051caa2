// Runs inside the desktop session a test sets up (GNOME settings in a D-Bus
// session, a KDE configuration folder, ...), where the proxy lookup must see
// only that session. Prints what the client decides, one line each:
//   route from-environment <proxy> | route proxy <url> | route direct | route failed <text>
//   ping <n> status <code> <ms> | ping <n> failed <ms> <text>
// usage: proxy_probe route <request URL>
//        proxy_probe ping <service base URL> <CA file> <pings> [<between>]
// <between>: an sh command run after each ping but the last, in the same
// session (a settings change between two requests of one client).
#include "proxy_lookup.h"
#include "service_protocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool route_mode = arguments.size() == 3 && arguments.at(1) == QLatin1String("route");
    const bool ping_mode = (arguments.size() == 5 || arguments.size() == 6) &&
                           arguments.at(1) == QLatin1String("ping");
    if (!route_mode && !ping_mode) {
        QTextStream(stderr) << "usage: proxy_probe route <request URL>\n"
                               "       proxy_probe ping <base URL> <CA file> <pings> "
                               "[<between>]\n";
        return 2;
    }
    QTextStream out(stdout);
    if (route_mode) {
        ProxyLookup lookup;
        const ProxyRoute route =
            lookup.route_for(arguments.at(2).toStdString(),
                             ProxyLookup::Clock::now() + ServiceProtocol::REQUEST_TIMEOUT);
        const QString proxy = QString::fromStdString(route.scrubbed(route.proxy_url()));
        if (route.has_failed()) {
            out << "route failed " << route.description() << '\n';
        } else if (route.is_from_environment()) {
            out << "route from-environment " << proxy << '\n';
        } else if (proxy.isEmpty()) {
            out << "route direct\n";
        } else {
            out << "route proxy " << proxy << '\n';
        }
        out.flush();
    }
    if (ping_mode) {
        ServiceProtocol service({arguments.at(2), arguments.at(3)});
        const int pings = arguments.at(4).toInt();
        for (int n = 1; n <= pings; ++n) {
            QElapsedTimer clock;
            clock.start();
            const RequestOutcome outcome =
                service.ping(QStringLiteral("00000000-0000-4000-8000-000000000000"));
            const qint64 elapsed = clock.elapsed();
            if (outcome.has_status()) {
                out << "ping " << n << " status " << outcome.status() << ' ' << elapsed << '\n';
            } else {
                out << "ping " << n << " failed " << elapsed << ' ' << outcome.description()
                    << '\n';
            }
            out.flush();
            if (arguments.size() == 6 && n < pings &&
                QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), arguments.at(5)}) !=
                    0) {
                out << "between failed\n";
                return 1;
            }
        }
    }
    return 0;
}
