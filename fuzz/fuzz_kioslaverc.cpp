// Fuzzes how the client reads KDE's kioslaverc and matches ignore lists: a
// file of any bytes, variables of any value for ProxyType=4 and "[$e]"
// entries, and a host and port against the ignore list the file gives.
// The oracle, on every input:
// - each key of the group comes once, and none is empty;
// - the settings are of one mode only: servers only in Manual and Variables
//   modes, ignore lists only there, the reversed list only in Manual, a PAC
//   URL only in AutoConfigUrl mode; a server's port is 1 to 65535;
// - the proxy named for a request is direct or a URL of a scheme libcurl
//   speaks, with no user information (KDE keeps no password in the file) and
//   no byte a URL's authority can't hold.
// Nothing here reads the machine's files or environment.
#include "proxy_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "oracle: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void check_server(const ProxyServer &server, const char *slot)
{
    if ((server.host.empty() && server.port != 0) || (!server.host.empty() && !server.is_set()) ||
        server.port < 0 || server.port > 65535) {
        fail("a server out of range", std::string(slot) + " " + server.host);
    }
}

bool url_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '@' && c != ' ' && c != '\\';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string variable = input.ConsumeRandomLengthString(128);
    const std::string host = input.ConsumeRandomLengthString(64);
    const int port = input.ConsumeIntegralInRange<int>(0, 70000);
    const std::string text = input.ConsumeRemainingBytesAsString();
    // Every variable holds the same value: what a file names can't matter.
    const Environment environment = [&](const char *) -> std::optional<std::string> {
        return variable;
    };

    if (const auto group = kconfig_group(text, "Proxy Settings", environment)) {
        std::set<std::string> keys;
        for (const auto &[key, value] : *group) {
            if (key.empty() || !keys.insert(key).second) {
                fail("a key empty or twice", key);
            }
        }
    }

    const ProxySettings settings = kde_proxy_settings_from(text, environment);
    const bool servers = settings.mode == ProxySettings::Mode::Manual ||
                         settings.mode == ProxySettings::Mode::Variables;
    check_server(settings.http, "http");
    check_server(settings.https, "https");
    check_server(settings.socks, "socks");
    if (!servers && (settings.http.is_set() || settings.https.is_set() || settings.socks.is_set() ||
                     !settings.ignore_hosts.empty())) {
        fail("servers or an ignore list outside the manual modes", text);
    }
    if (settings.reversed_exception && settings.mode != ProxySettings::Mode::Manual) {
        fail("a reversed list outside Manual", text);
    }
    if (settings.autoconfig_url.empty() == (settings.mode == ProxySettings::Mode::AutoConfigUrl)) {
        fail("a PAC URL without its mode, or the mode without one", text);
    }
    if (!settings.user.empty() || !settings.password.empty()) {
        fail("credentials from kioslaverc", text);
    }

    static_cast<void>(host_is_ignored(settings.ignore_hosts, host, port));
    for (const char *request :
         {"https://service.test/", "http://service.test:8080/x", "ftp://[::1]/"}) {
        const std::string proxy = manual_proxy_for(settings, request);
        if (proxy.empty()) {
            continue;
        }
        const std::size_t separator = proxy.find("://");
        const std::string scheme = proxy.substr(0, separator);
        if (scheme != "http" && scheme != "https" && scheme != "socks5h" && scheme != "socks4a") {
            fail("a scheme libcurl does not speak", proxy);
        }
        for (std::size_t i = separator + 3; i < proxy.size(); ++i) {
            if (!url_byte(proxy[i])) {
                fail("a byte no authority holds", proxy);
            }
        }
    }
    return 0;
}
