#include "session_environment.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

void clear_proxy_environment()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        qunsetenv(name);
    }
    for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID"}) {
        qunsetenv(name);
    }
}

bool use_fresh_home(const QTemporaryDir &home)
{
    if (!home.isValid()) {
        return false;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    return true;
}
