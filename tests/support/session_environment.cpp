/*
 * Separates tests from the desktop and home of the user who runs them. Two functions change this
 * process's own environment, while session_environment() builds a separate one for a child and
 * leaves this process as it is. The last two build shell text, with gsettings_command() relying on
 * shell_quoted() for the value.
 */
#include "session_environment.h"

#include <QDir>
#include <QFile>
#include <QStringList>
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

QProcessEnvironment session_environment(const QTemporaryDir &home)
{
    const QString config = home.filePath(QStringLiteral("config"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(config);
    QDir().mkpath(runtime);
    // Owner-only access, as the XDG specification asks of a runtime folder.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Starts empty, so a variable of this process reaches the child only if it is named below.
    QProcessEnvironment environment;
    const QProcessEnvironment outside = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {QStringLiteral("PATH"), QStringLiteral("ASAN_OPTIONS"),
                                QStringLiteral("LSAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")}) {
        // A variable unset outside stays unset, rather than being passed on as empty.
        if (outside.contains(name)) {
            environment.insert(name, outside.value(name));
        }
    }
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return environment;
}

QString shell_quoted(QString text)
{
    // A single quote can't stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
           QLatin1Char('\'');
}

QString gsettings_command(const QString &setting)
{
    // Needs at least a schema and a key. The parts from the third on are joined again, so a value
    // such as ['a', 'b'] keeps its space and reaches the shell as one word.
    const QStringList parts = setting.split(QLatin1Char(' '));
    return QStringLiteral("gsettings set %1 %2 %3\n")
        .arg(parts.at(0), parts.at(1), shell_quoted(parts.mid(2).join(QLatin1Char(' '))));
}
