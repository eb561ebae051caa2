// Which desktop's proxy settings apply, the ignore lists as the desktops mean
// them, and the proxy a manual setting names for one request.
#include "proxy_settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trimmed(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

std::string lower_case(std::string_view text)
{
    std::string result(text);
    for (char &c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 65535, digits only; 0 when it is not one.
int port_number(std::string_view text)
{
    if (!all_digits(text) || text.size() > 5) {
        return 0;
    }
    int port = 0;
    for (const char c : text) {
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// A literal IPv4 or IPv6 address, as bytes (4 or 16 of them).
struct Address
{
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// `text` as a literal address: dotted IPv4, or IPv6 with or without
// brackets, an IPv6 zone ("%eth0") left out.
std::optional<Address> parse_address(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    std::string copy(text);
    Address address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (const std::size_t zone = copy.find('%'); zone != std::string::npos && zone > 0) {
        copy.resize(zone);
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

bool same_prefix(const Address &a, const Address &b, int bits)
{
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

// An IPv4 netmask written as an address (255.255.0.0) as its number of
// bits; nothing when its ones are not contiguous.
std::optional<int> netmask_bits(const Address &mask)
{
    int bits = 0;
    bool ended = false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = ((mask.bytes[i] >> bit) & 1) != 0;
            if (one && ended) {
                return std::nullopt;
            }
            ended = ended || !one;
            bits += one ? 1 : 0;
        }
    }
    return bits;
}

// "address/bits" or "IPv4/netmask" against a literal address.
bool in_range(std::string_view entry, const std::optional<Address> &host)
{
    const std::size_t slash = entry.find('/');
    const std::optional<Address> base = parse_address(entry.substr(0, slash));
    if (!base || !host || host->family != base->family) {
        return false;
    }
    const std::string_view length = entry.substr(slash + 1);
    int bits = -1;
    if (all_digits(length) && length.size() <= 3) {
        bits = std::stoi(std::string(length));
    } else if (base->family == AF_INET) {
        if (const auto mask = parse_address(length); mask && mask->family == AF_INET) {
            bits = netmask_bits(*mask).value_or(-1);
        }
    }
    if (bits < 0 || bits > static_cast<int>(base->size() * 8)) {
        return false;
    }
    return same_prefix(*host, *base, bits);
}

// A host name as it is compared: lower case, no final dot.
std::string name_key(std::string_view name)
{
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return lower_case(name);
}

// Whether `pattern` ("name", ".name" or "*.name") names `host` or a
// subdomain of it.
bool name_matches(std::string_view pattern, const std::string &host)
{
    if (pattern.substr(0, 2) == "*.") {
        pattern.remove_prefix(2);
    } else if (!pattern.empty() && pattern.front() == '.') {
        pattern.remove_prefix(1);
    }
    const std::string name = name_key(pattern);
    // Only letters, digits, '-', '_' and inner dots: anything else (another
    // '*', a '/', a space) is no name a host could have.
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos) {
        return false;
    }
    if (host == name) {
        return true;
    }
    return host.size() > name.size() &&
           host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

bool entry_matches(std::string_view entry, const std::string &host,
                   const std::optional<Address> &host_address, int port)
{
    entry = trimmed(entry);
    if (entry.empty()) {
        return false;
    }
    if (entry == "*") {
        return true;
    }
    if (entry == "<local>") {
        return !host_address && host.find('.') == std::string::npos;
    }
    // The port, when the entry names one: "[IPv6]:port", "name:port" or
    // "IPv4:port"; an IPv6 address without brackets has no port.
    std::string_view target = entry;
    int entry_port = 0;
    if (entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || (entry_port = port_number(rest.substr(1))) == 0) {
                return false;
            }
        }
        target = entry.substr(0, close + 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        const std::size_t colon = entry.find(':');
        if ((entry_port = port_number(entry.substr(colon + 1))) == 0) {
            return false;
        }
        target = entry.substr(0, colon);
    }
    if (entry_port != 0 && entry_port != port) {
        return false;
    }
    if (target.find('/') != std::string_view::npos) {
        return entry_port == 0 && in_range(target, host_address);
    }
    if (const std::optional<Address> address = parse_address(target)) {
        return host_address && host_address->family == address->family &&
               same_prefix(*host_address, *address, static_cast<int>(address->size() * 8));
    }
    if (target.front() == '[') {
        return false;
    }
    return !host_address && name_matches(target, name_key(host));
}

// Every byte outside RFC 3986's unreserved set as %XX: libcurl then reads a
// user name and password of any bytes as written.
std::string percent_encoded(std::string_view text)
{
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            result += c;
        } else {
            result += '%';
            result += HEX[byte >> 4];
            result += HEX[byte & 0x0F];
        }
    }
    return result;
}

// The scheme, host and port of a request URL (the scheme's default port
// when it names none); nothing when it has no host.
struct RequestTarget
{
    std::string scheme;
    std::string host;
    int port = 0;
};

std::optional<RequestTarget> request_target(std::string_view url)
{
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    RequestTarget target;
    target.scheme = lower_case(url.substr(0, separator));
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        target.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return std::nullopt;
            }
            port = authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = authority.find(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (target.host.empty()) {
        return std::nullopt;
    }
    if (!port.empty()) {
        target.port = port_number(port);
        if (target.port == 0) {
            return std::nullopt;
        }
    } else if (target.scheme == "https") {
        target.port = 443;
    } else if (target.scheme == "http") {
        target.port = 80;
    }
    return target;
}

// Whether `host` can stand in a URL's authority as it is: a name of the
// characters names have, or a literal address.
bool usable_host(const std::string &host)
{
    if (host.find('%') == std::string::npos && parse_address(host)) {
        return true;
    }
    return !host.empty() && host.front() != '.' && host.front() != '-' &&
           host.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
               std::string::npos;
}

bool has_entry(std::string_view list, std::string_view wanted)
{
    // XDG_CURRENT_DESKTOP is a list: "ubuntu:GNOME", "GNOME-Flashback:GNOME".
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(':', begin), list.size());
        if (list.substr(begin, end - begin).find(wanted) != std::string_view::npos) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

} // namespace

ProxyDesktop proxy_desktop(const Environment &environment)
{
    const auto is_set = [&](const char *name) {
        const std::optional<std::string> value = environment(name);
        return value && !value->empty();
    };
    // libproxy 0.5 (Debian 13) goes by XDG_CURRENT_DESKTOP alone, libproxy
    // 0.4 (Debian 12) by KDE_FULL_SESSION, GNOME_DESKTOP_SESSION_ID and
    // DESKTOP_SESSION: a session either of them recognised keeps its
    // settings. The first desktop XDG_CURRENT_DESKTOP lists wins.
    if (const std::optional<std::string> desktops = environment("XDG_CURRENT_DESKTOP")) {
        std::size_t begin = 0;
        while (begin <= desktops->size()) {
            const std::size_t end = std::min(desktops->find(':', begin), desktops->size());
            const std::string_view one = std::string_view(*desktops).substr(begin, end - begin);
            if (has_entry(one, "KDE")) {
                return ProxyDesktop::Kde;
            }
            if (has_entry(one, "GNOME")) {
                return ProxyDesktop::Gnome;
            }
            begin = end + 1;
        }
    }
    if (is_set("KDE_FULL_SESSION")) {
        return ProxyDesktop::Kde;
    }
    const std::string session = environment("DESKTOP_SESSION").value_or("");
    if (is_set("GNOME_DESKTOP_SESSION_ID") || session == "gnome" || session == "gnome-wayland" ||
        session == "mate") {
        return ProxyDesktop::Gnome;
    }
    return ProxyDesktop::None;
}

ProxySettings read_proxy_settings(const Environment &environment)
{
    switch (proxy_desktop(environment)) {
    case ProxyDesktop::Gnome:
        return read_gnome_proxy_settings();
    case ProxyDesktop::Kde:
        return read_kde_proxy_settings(environment);
    case ProxyDesktop::None:
        break;
    }
    return {};
}

bool host_is_ignored(const std::vector<std::string> &patterns, const std::string &host, int port)
{
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (trimmed(name).size() != name.size() || name.empty()) {
        return false;
    }
    const std::string key(name);
    const std::optional<Address> address = parse_address(key);
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &entry) {
        return entry_matches(entry, key, address, port);
    });
}

std::string manual_proxy_for(const ProxySettings &settings, const std::string &request_url)
{
    if (settings.mode != ProxySettings::Mode::Manual &&
        settings.mode != ProxySettings::Mode::Variables) {
        return {};
    }
    const std::optional<RequestTarget> target = request_target(request_url);
    if (!target) {
        return {};
    }
    // KDE's reversed list names the only hosts that go through the proxy.
    if (host_is_ignored(settings.ignore_hosts, target->host, target->port) !=
        settings.reversed_exception) {
        return {};
    }
    // As libproxy 0.4 and Chrome: the scheme's own proxy, else SOCKS.
    const ProxyServer *server = &settings.socks;
    bool socks = true;
    if (target->scheme == "https" && settings.https.is_set()) {
        server = &settings.https;
        socks = false;
    } else if (target->scheme == "http" && settings.http.is_set()) {
        server = &settings.http;
        socks = false;
    }
    if (!server->is_set() || !usable_host(server->host) || server->port > 65535) {
        return {};
    }
    std::string scheme = server->scheme;
    // A SOCKS proxy KDE names in another slot ("httpsProxy=socks://...").
    socks = socks || scheme.rfind("socks", 0) == 0;
    if (socks) {
        // The proxy resolves names: a client on a managed network may have no DNS of its own.
        scheme = scheme == "socks4" || scheme == "socks4a" ? "socks4a" : "socks5h";
    } else if (scheme != "https") {
        scheme = "http";
    }
    std::string url = scheme + "://";
    if (!socks && (!settings.user.empty() || !settings.password.empty())) {
        url += percent_encoded(settings.user) + ':' + percent_encoded(settings.password) + '@';
    }
    const std::optional<Address> address = parse_address(server->host);
    if (address && address->family == AF_INET6) {
        url += '[' + server->host + ']';
    } else {
        url += server->host;
    }
    return url + ':' + std::to_string(server->port);
}
