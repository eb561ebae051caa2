#pragma once

class QTemporaryDir;

// Keeps tests on loopback even where a proxy is configured, in the
// environment or in the desktop's settings: unsets the proxy variables and
// the variables by which libproxy recognises a GNOME or KDE session.
void clear_proxy_environment();

// Gives the process `home` as its home and configuration folder, so that no
// setting of the user who runs the tests is read. Call it before any thread
// starts; false when `home` could not be made.
bool use_fresh_home(const QTemporaryDir &home);
