#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// Keeps tests on loopback even where a proxy is configured, in the
// environment or in the desktop's settings: unsets the proxy variables and
// the variables by which the client recognises a GNOME or KDE session.
void clear_proxy_environment();

// Gives the process `home` as its home and configuration folder, so that no
// setting of the user who runs the tests is read. Call it before any thread
// starts; false when `home` could not be made.
bool use_fresh_home(const QTemporaryDir &home);

// The variables of a desktop session for a child process, with `home` as
// its home: its config/ and private runtime/ folders made, HOME,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR and LANG set, and only PATH and the
// sanitizers' options taken from this process. The caller adds the
// desktop's own variables.
QProcessEnvironment session_environment(const QTemporaryDir &home);

// `text` quoted for sh, whatever it holds.
QString shell_quoted(QString text);

// The shell command that sets one GNOME setting, given as "schema key value"
// (the value may hold spaces and quotes).
QString gsettings_command(const QString &setting);

// Sets a variable of this process for as long as it lives, then unsets it.
class ScopedVariable
{
public:
    ScopedVariable(const QByteArray &variable, const QByteArray &value) : name(variable)
    {
        qputenv(name.constData(), value);
    }
    ~ScopedVariable() { qunsetenv(name.constData()); }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;
    ScopedVariable(ScopedVariable &&) = delete;
    ScopedVariable &operator=(ScopedVariable &&) = delete;

private:
    const QByteArray name;
};

// A QtTest main for tests without a window: no proxy settings and a fresh
// home, set before the application and any thread start.
template <typename Test>
int exec_without_desktop(int argc, char *argv[])
{
    clear_proxy_environment();
    const QTemporaryDir home;
    if (!use_fresh_home(home)) {
        return 1;
    }
    QCoreApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
