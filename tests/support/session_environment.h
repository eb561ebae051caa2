#pragma once

#include <QCoreApplication>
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
