// KDE's proxy settings, from kioslaverc as KConfig writes it. KF5's KConfig
// library would tie the client to Qt 5 (it builds with Qt 6 too), and KF6's
// to Qt 6, so the few rules of the format are read here, strictly: what the
// reader does not know for sure (an unknown escape, a command to run) leaves
// the entry out rather than guessing its value.
#include "proxy_settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// KConfig trims every line and value of these.
constexpr std::string_view BLANKS = " \t\r\n\v\f";
// Far more than any kioslaverc: a larger file is none the client reads.
constexpr std::size_t FILE_LIMIT = std::size_t{1024} * 1024;

std::string_view trimmed(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// KConfig's escapes: \s \t \n \r \\ \xNN, and "\;" "\," kept as written
// (list separators). Nothing for any other escape.
std::optional<std::string> unescaped(std::string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            result += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case 's':
            result += ' ';
            break;
        case 't':
            result += '\t';
            break;
        case 'n':
            result += '\n';
            break;
        case 'r':
            result += '\r';
            break;
        case '\\':
            result += '\\';
            break;
        case ';':
        case ',':
            result += '\\';
            result += text[i];
            break;
        case 'x': {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            result += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return result;
}

bool is_name_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A "[$e]" entry's $NAME, ${NAME} and $$; nothing for $(command), which
// KConfig would run and the client never does.
std::optional<std::string> expanded(std::string_view text, const Environment &environment)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == '$') {
            result += '$';
            ++i;
        } else if (next == '(') {
            return std::nullopt;
        } else if (next == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string name(text.substr(i + 2, close - i - 2));
            result += environment(name.c_str()).value_or("");
            i = close;
        } else if (is_name_character(next)) {
            std::size_t end = i + 1;
            while (end < text.size() && is_name_character(text[end])) {
                ++end;
            }
            const std::string name(text.substr(i + 1, end - i - 1));
            result += environment(name.c_str()).value_or("");
            i = end - 1;
        } else {
            result += '$';
        }
    }
    return result;
}

// A group header's name ("[Proxy Settings]", "[A][B]" nested, a final
// "[$i]" for immutable); nothing when the line is no well-formed header.
std::optional<std::string> group_name(std::string_view line)
{
    std::string name;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] != '[') {
            return std::nullopt;
        }
        std::size_t end = at + 1;
        while (end < line.size() && line[end] != ']') {
            end += line[end] == '\\' ? 2 : 1;
        }
        if (end >= line.size()) {
            return std::nullopt;
        }
        const std::string_view part = line.substr(at + 1, end - at - 1);
        if (part == "$i" && end + 1 == line.size()) {
            break;
        }
        const std::optional<std::string> text = unescaped(part);
        if (!text) {
            return std::nullopt;
        }
        if (at > 0) {
            name += '\x1d'; // KConfig's separator of nested groups
        }
        name += *text;
        at = end + 1;
    }
    return name;
}

struct Key
{
    std::string name;
    bool localized = false;
    bool expand = false;
    bool deleted = false;
};

// "key", "key[$e]", "key[de]", "key[de][$ei]": the name and its options;
// nothing when malformed.
std::optional<Key> parse_key(std::string_view text)
{
    Key key;
    text = trimmed(text);
    const std::size_t open = text.find('[');
    const std::optional<std::string> name = unescaped(trimmed(text.substr(0, open)));
    if (!name || name->empty()) {
        return std::nullopt;
    }
    key.name = *name;
    std::size_t at = open;
    while (at != std::string_view::npos && at < text.size()) {
        const std::size_t close = text.find(']', at);
        if (text[at] != '[' || close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view option = text.substr(at + 1, close - at - 1);
        if (!option.empty() && option.front() == '$') {
            key.expand = key.expand || option.find('e') != std::string_view::npos;
            key.deleted = key.deleted || option.find('d') != std::string_view::npos;
        } else {
            key.localized = true;
        }
        at = close + 1;
    }
    return key;
}

std::string lower_case(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "host", "host:port", "[IPv6]" or "[IPv6]:port" into the server; the port
// is `default_port` where none is written. Nothing when malformed.
bool take_host_and_port(std::string_view text, int default_port, ProxyServer &server)
{
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < text.size() && text[close + 1] != ':')) {
            return false;
        }
        server.host = std::string(text.substr(1, close - 1));
        port = text.substr(std::min(close + 2, text.size()));
    } else {
        const std::size_t colon = text.find(':');
        server.host = std::string(text.substr(0, colon));
        port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    }
    server.port = default_port;
    if (!port.empty()) {
        server.port = all_digits(port) && port.size() <= 5 ? std::stoi(std::string(port)) : 0;
    }
    return !server.host.empty() && server.port > 0 && server.port <= 65535;
}

// A proxy as KDE writes it, "http://host 8080" (a space before the port)
// or "http://host:8080", or as a variable holds it; the user information is
// left out: KDE keeps no password there. Without a port: `default_port`.
ProxyServer proxy_server(std::string_view text, int default_port)
{
    std::string value(trimmed(text));
    if (const std::size_t space = value.rfind(' '); space != std::string::npos) {
        const std::string_view port = trimmed(std::string_view(value).substr(space + 1));
        if (!all_digits(port)) {
            return {};
        }
        value = std::string(trimmed(std::string_view(value).substr(0, space))) + ':' +
                std::string(port);
    }
    ProxyServer server;
    std::string_view rest = value;
    if (const std::size_t separator = rest.find("://"); separator != std::string_view::npos) {
        server.scheme = lower_case(rest.substr(0, separator));
        rest.remove_prefix(separator + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    if (!take_host_and_port(rest, default_port, server)) {
        return {};
    }
    return server;
}

// libcurl's default port for a proxy that names none, as it would read the
// variable itself.
int curl_default_port(std::string_view value)
{
    return value.substr(0, 8) == "https://" ? 443 : 1080;
}

std::vector<std::string> split_list(std::string_view list)
{
    // KIO splits NoProxyFor at commas and reads spaces as separators too.
    std::vector<std::string> entries;
    std::size_t begin = 0;
    while (begin < list.size()) {
        const std::size_t end = std::min(list.find_first_of(", \t", begin), list.size());
        if (end > begin) {
            entries.emplace_back(list.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return entries;
}

// KConfig's booleans.
bool truth(std::string_view value)
{
    const std::string lower = lower_case(value);
    return lower == "true" || lower == "on" || lower == "yes" || lower == "1";
}

} // namespace

std::optional<std::vector<std::pair<std::string, std::string>>>
kconfig_group(std::string_view text, std::string_view group, const Environment &environment)
{
    std::vector<std::pair<std::string, std::string>> entries;
    bool found = false;
    bool inside = group.empty(); // entries before any header are the default group's
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const std::string_view line = trimmed(text.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Groups of the same name merge; a header the reader can't
            // read hides what follows it up to the next one.
            const std::optional<std::string> name = group_name(line);
            inside = name && *name == group;
            found = found || inside;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inside || equals == std::string_view::npos) {
            continue;
        }
        const std::optional<Key> key = parse_key(line.substr(0, equals));
        if (!key || key->localized) {
            continue;
        }
        const auto same = [&](const auto &entry) {
            return entry.first == key->name;
        };
        entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
        if (key->deleted) {
            continue;
        }
        std::optional<std::string> value = unescaped(trimmed(line.substr(equals + 1)));
        if (value && key->expand) {
            value = expanded(*value, environment);
        }
        if (value) {
            entries.emplace_back(key->name, *value);
        }
    }
    if (!found && !group.empty()) {
        return std::nullopt;
    }
    return entries;
}

ProxySettings kde_proxy_settings_from(std::string_view kioslaverc, const Environment &environment)
{
    ProxySettings settings;
    settings.origin = "KDE settings";
    const auto group = kconfig_group(kioslaverc, "Proxy Settings", environment);
    if (!group) {
        return settings;
    }
    const auto value = [&](const char *key) -> std::string {
        for (const auto &[name, text] : *group) {
            if (name == key) {
                return text;
            }
        }
        return {};
    };
    const std::string type = value("ProxyType");
    if (type == "1") {
        settings.mode = ProxySettings::Mode::Manual;
        settings.http = proxy_server(value("httpProxy"), 0);
        settings.https = proxy_server(value("httpsProxy"), 0);
        settings.socks = proxy_server(value("socksProxy"), 0);
        settings.ignore_hosts = split_list(value("NoProxyFor"));
        settings.reversed_exception = truth(value("ReversedException"));
    } else if (type == "2") {
        std::string script = value("Proxy Config Script");
        // KDE's dialog takes a local file's path as well as a URL.
        if (!script.empty() && script.front() == '/') {
            script = "file://" + script;
        }
        // No script: KDE goes direct; WPAD only where the settings ask for it.
        if (!script.empty()) {
            settings.mode = ProxySettings::Mode::AutoConfigUrl;
            settings.autoconfig_url = script;
        }
    } else if (type == "3") {
        settings.mode = ProxySettings::Mode::Wpad;
    } else if (type == "4") {
        // Each key names the variable that holds the proxy, as KIO reads it.
        settings.mode = ProxySettings::Mode::Variables;
        const auto variable = [&](const char *key) {
            const std::string name = value(key);
            return name.empty() ? std::string() : environment(name.c_str()).value_or("");
        };
        const std::string http = variable("httpProxy");
        const std::string https = variable("httpsProxy");
        const std::string socks = variable("socksProxy");
        settings.http = proxy_server(http, curl_default_port(http));
        settings.https = proxy_server(https, curl_default_port(https));
        settings.socks = proxy_server(socks, 1080);
        settings.ignore_hosts = split_list(variable("NoProxyFor"));
    }
    return settings;
}

ProxySettings read_kde_proxy_settings(const Environment &environment)
{
    ProxySettings none;
    none.origin = "KDE settings";
    // XDG's rule: a relative XDG_CONFIG_HOME is ignored.
    std::string folder = environment("XDG_CONFIG_HOME").value_or("");
    if (folder.empty() || folder.front() != '/') {
        const std::string home = environment("HOME").value_or("");
        if (home.empty() || home.front() != '/') {
            return none;
        }
        folder = home + "/.config";
    }
    const std::string path = folder + "/kioslaverc";
    // Non-blocking: a FIFO put there would hold the request forever.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return none;
    }
    std::string text;
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= FILE_LIMIT) {
        std::array<char, 16384> buffer{};
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || text.size() + static_cast<std::size_t>(got) > FILE_LIMIT) {
                if (got != 0) {
                    text.clear();
                }
                break;
            }
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return kde_proxy_settings_from(text, environment);
}
