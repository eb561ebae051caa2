#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The desktop's proxy settings, read by the client itself: GNOME's through
// GIO's GSettings (gnome_proxy_settings.cpp), KDE's from kioslaverc
// (kde_proxy_settings.cpp). Nothing here fetches or runs a PAC script.

struct ProxyServer
{
    std::string host; // a name or a literal address, IPv6 without brackets
    int port = 0;
    // "" for the slot's own kind (http for the http and https slots, SOCKS 5
    // for the socks slot); KDE may name another: "https", "socks4".
    std::string scheme;
    bool is_set() const { return !host.empty() && port > 0; }
};

struct ProxySettings
{
    enum class Mode
    {
        None,
        Manual,
        AutoConfigUrl,
        Wpad,
        Variables, // KDE ProxyType=4: its keys name the variables, read into the servers
    };
    Mode mode = Mode::None;
    std::string origin;             // "GNOME settings", "KDE settings", "" for none: for messages
    std::string autoconfig_url;     // AutoConfigUrl (WPAD: http://wpad/wpad.dat is the caller's)
    ProxyServer http, https, socks; // Manual and Variables
    // As the desktop wrote them, only where the desktop applies them (KDE:
    // in Manual and Variables modes; GNOME: in every mode).
    std::vector<std::string> ignore_hosts;
    bool reversed_exception = false; // KDE Manual: only the listed hosts go through the proxy
    std::string user, password;      // GNOME http proxy's authentication, else empty
};

// One environment variable's value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char *name)>;

// The settings of the desktop that `environment` names, read anew on each
// call: no settings (Mode::None, origin "") outside GNOME and KDE sessions,
// and where the desktop's settings can't be read.
ProxySettings read_proxy_settings(const Environment &environment);

// The desktop `environment` names, as libproxy decided it (0.4 and 0.5 alike).
enum class ProxyDesktop
{
    None,
    Gnome,
    Kde
};
ProxyDesktop proxy_desktop(const Environment &environment);

// GNOME's org.gnome.system.proxy through GSettings, in the process's own
// environment (GLib reads XDG_DATA_DIRS, XDG_CONFIG_HOME, the session bus).
// No settings when the schema or a settings backend is missing.
ProxySettings read_gnome_proxy_settings();

// KDE's settings from the text of a kioslaverc; `environment` answers the
// variables of ProxyType=4 and of "[$e]" entries.
ProxySettings kde_proxy_settings_from(std::string_view kioslaverc, const Environment &environment);
// kioslaverc in $XDG_CONFIG_HOME, else in $HOME/.config; a missing, unreadable
// or oversized file is a desktop without settings.
ProxySettings read_kde_proxy_settings(const Environment &environment);

// The entries of one group of a file in KConfig's format, each key once
// (the last one written), values unescaped and "[$e]" entries expanded;
// nothing for a group the text lacks.
std::optional<std::vector<std::pair<std::string, std::string>>>
kconfig_group(std::string_view text, std::string_view group, const Environment &environment);

// Whether `host` (a name or a literal address, no brackets) at `port` (the
// URL's port, its scheme's default when it names none; 0 when unknown) is in
// `patterns`, as the desktops mean them: a name matches itself and its
// subdomains, as do ".name" and "*.name"; "*" matches every host; "<local>"
// every name without a dot; a literal IPv4 or IPv6 address (IPv6 with or
// without brackets) only that address; "address/bits" (or an IPv4 dotted
// netmask) a range; "entry:port" ("[IPv6]:port") only that port. Names match
// names and addresses addresses, never one the other. Empty entries and
// garbage match nothing.
bool host_is_ignored(const std::vector<std::string> &patterns, const std::string &host, int port);

// Manual (and Variables) mode: the proxy URL libcurl is given for
// `request_url` ("" = direct): for https the https proxy, for http the http
// proxy, else (and for other schemes) the socks proxy, whose names the proxy
// resolves; direct for an ignored host. The GNOME credentials are
// percent-encoded into an http proxy's URL.
std::string manual_proxy_for(const ProxySettings &settings, const std::string &request_url);
