#include "proxy_lookup.h"

#include "proxy_helper_client.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <curl/curl.h>
#include <utility>

namespace {

// libcurl ends every message at this many bytes, even in the middle of a
// proxy URL it quotes.
constexpr std::size_t MESSAGE_LIMIT = CURL_ERROR_SIZE - 1;

// In ASCII, whatever the locale.
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower_case(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The schemes libcurl takes for a proxy, in lower case.
bool is_proxy_scheme(const std::string &scheme)
{
    static const std::array<const char *, 7> known{"http",    "https",  "socks",  "socks4",
                                                   "socks4a", "socks5", "socks5h"};
    return std::any_of(known.begin(), known.end(),
                       [&scheme](const char *name) { return scheme == name; });
}

// The length of the scheme name that `url` starts with, followed by "://"
// (or by ":/" for a scheme libcurl takes for a proxy); 0 when it has none.
std::size_t scheme_length(const std::string &url)
{
    std::size_t length = 0;
    while (length < url.size() && (is_alnum(url[length]) || url[length] == '+' ||
                                   url[length] == '-' || url[length] == '.')) {
        ++length;
    }
    if (length == 0 || url.compare(length, 2, ":/") != 0) {
        return 0;
    }
    const bool two_slashes = url.compare(length, 3, "://") == 0;
    return two_slashes || is_proxy_scheme(lower_case(url.substr(0, length))) ? length : 0;
}

// Where the user information of `url` would begin: past the scheme and its
// slashes; npos when nothing follows them.
std::size_t after_scheme(const std::string &url)
{
    const std::size_t length = scheme_length(url);
    return length == 0 ? 0 : url.find_first_not_of('/', length + 1);
}

ProxyRoute checked(ProxyRoute route, const QString &source)
{
    if (ProxyRoute::read_as_written(route.proxy_url())) {
        return route;
    }
    return ProxyRoute::failed(
        QStringLiteral("The proxy %1 from %2 is not read as written: percent-encode every "
                       "\"/\", \"?\", \"#\" and \"@\" in its user name and password")
            .arg(QString::fromUtf8(ProxyRoute::masked(route.proxy_url()).c_str()), source));
}

} // namespace

ProxyRoute ProxyRoute::from_variable(const std::string &variable, const std::string &proxy_url,
                                     const std::string &no_proxy)
{
    ProxyRoute route = through(proxy_url, no_proxy);
    route.source = variable;
    return route;
}

ProxyRoute ProxyRoute::through(const std::string &proxy_url, const std::string &no_proxy)
{
    ProxyRoute route;
    route.url = proxy_url;
    route.no_proxy_hosts = no_proxy;
    return route;
}

ProxyRoute ProxyRoute::failed(const QString &description)
{
    ProxyRoute route;
    route.failure = description;
    return route;
}

bool ProxyRoute::is_https() const
{
    // libcurl reads a scheme in any case, and one slash after it will do.
    return lower_case(url.substr(0, 7)) == "https:/";
}

ProxyRoute::Span ProxyRoute::password_span(const std::string &proxy_url)
{
    const std::size_t start = after_scheme(proxy_url);
    const std::size_t colon = proxy_url.find(':', start == std::string::npos ? 0 : start);
    const std::size_t at = proxy_url.rfind('@');
    if (start == std::string::npos || colon == std::string::npos || at == std::string::npos ||
        at <= colon + 1) {
        return {};
    }
    return {colon + 1, at};
}

std::string ProxyRoute::masked(const std::string &proxy_url)
{
    const Span secret = password_span(proxy_url);
    if (secret.begin == secret.end) {
        return proxy_url;
    }
    return proxy_url.substr(0, secret.begin) + "****" + proxy_url.substr(secret.end);
}

bool ProxyRoute::read_as_written(const std::string &proxy_url)
{
    // Each of these ends libcurl's user information or its host and port:
    // libcurl never reads a user name or password that holds one as written.
    // Decided by the characters alone, so that a refusal says nothing of the rest.
    const std::size_t start = after_scheme(proxy_url);
    const std::size_t at = proxy_url.rfind('@');
    if (start == std::string::npos || at == std::string::npos || at < start) {
        return true;
    }
    return proxy_url.find_first_of("/?#@", start) == at;
}

std::string ProxyRoute::scrubbed(const std::string &message) const
{
    const Span secret = password_span(url);
    if (secret.begin == secret.end) {
        return message;
    }
    // Every place the message quotes the URL, overlapping ones too.
    std::vector<Span> hidden;
    for (std::size_t at = message.find(url); at != std::string::npos;
         at = message.find(url, at + 1)) {
        hidden.push_back({at + secret.begin, at + secret.end});
    }
    // A message cut at libcurl's limit may end in the first part of the URL.
    if (message.size() >= MESSAGE_LIMIT) {
        for (std::size_t length = std::min(url.size() - 1, message.size()); length > secret.begin;
             --length) {
            const std::size_t at = message.size() - length;
            if (message.compare(at, length, url, 0, length) == 0) {
                hidden.push_back({at + secret.begin, at + std::min(length, secret.end)});
            }
        }
    }
    std::sort(hidden.begin(), hidden.end(),
              [](const Span &a, const Span &b) { return a.begin < b.begin; });
    std::string result;
    std::size_t copied = 0; // message[0, copied) is dealt with
    for (std::size_t i = 0; i < hidden.size();) {
        std::size_t end = hidden[i].end;
        std::size_t next = i + 1;
        while (next < hidden.size() && hidden[next].begin <= end) {
            end = std::max(end, hidden[next].end);
            ++next;
        }
        result.append(message, copied, hidden[i].begin - copied).append("****");
        copied = end;
        i = next;
    }
    return result.append(message.substr(copied));
}

ProxyLookup::ProxyLookup() : ProxyLookup(ProxyHelperClient::installed_path()) {}

ProxyLookup::ProxyLookup(const std::string &helper_path)
    : helper(std::make_unique<ProxyHelperClient>(helper_path))
{
}

ProxyLookup::~ProxyLookup() = default;

long ProxyLookup::helper_process() const
{
    return static_cast<long>(helper->helper_pid());
}

std::optional<std::string> ProxyLookup::process_environment(const char *name)
{
    if (const char *value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

ProxyLookup::Variables ProxyLookup::read_variables(const Environment &environment)
{
    Variables variables;
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const std::optional<std::string> value = environment(name);
        if (value && !value->empty()) {
            variables.proxy_variable = name;
            variables.proxy = *value;
            break;
        }
    }
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        const std::optional<std::string> value = environment(name);
        if (value && !value->empty()) {
            variables.no_proxy = *value;
            break;
        }
    }
    return variables;
}

std::optional<ProxyRoute> ProxyLookup::route_from_variables(const Variables &variables)
{
    if (variables.proxy_variable.empty()) {
        return std::nullopt;
    }
    return checked(
        ProxyRoute::from_variable(variables.proxy_variable, variables.proxy, variables.no_proxy),
        QString::fromLatin1(variables.proxy_variable.c_str()));
}

std::optional<std::string> ProxyLookup::usable_proxy(const std::vector<std::string> &answers)
{
    // libproxy names socks proxies without saying who resolves names: the
    // proxy does, so that a client on a managed network needs no DNS of its own.
    static const std::array<std::pair<const char *, const char *>, 8> schemes{{
        {"http", "http://"},
        {"https", "https://"},
        {"socks4", "socks4a://"},
        {"socks4a", "socks4a://"},
        {"socks5", "socks5h://"},
        {"socks5h", "socks5h://"},
        {"socks", "socks5h://"},
        {"direct", ""},
    }};
    for (const std::string &answer : answers) {
        // A scheme in any case; none is http://, as libcurl reads it.
        const std::size_t length = scheme_length(answer);
        const std::string scheme = length > 0 ? lower_case(answer.substr(0, length)) : "http";
        const std::size_t after = answer.find_first_not_of('/', length + 1);
        const std::string rest = length == 0                  ? answer
                                 : after == std::string::npos ? ""
                                                              : answer.substr(after);
        for (const auto &[from, to] : schemes) {
            if (scheme == from) {
                return to[0] == '\0' ? std::string() : to + rest;
            }
        }
    }
    return std::nullopt;
}

ProxyRoute ProxyLookup::route_from_answers(const std::vector<std::string> &answers,
                                           const std::string &no_proxy)
{
    if (answers.empty()) {
        return ProxyRoute::failed(QStringLiteral("Proxy lookup failed: libproxy gave no answer"));
    }
    if (const auto proxy = usable_proxy(answers)) {
        return checked(ProxyRoute::through(*proxy, no_proxy), QStringLiteral("the proxy lookup"));
    }
    // Named by scheme only: the entries may carry credentials.
    QStringList schemes;
    for (const std::string &answer : answers) {
        schemes << QString::fromStdString(answer.substr(0, answer.find(':')));
    }
    return ProxyRoute::failed(QStringLiteral("Proxy lookup found no proxy the client can use (%1)")
                                  .arg(schemes.join(QStringLiteral(", "))));
}

ProxyRoute ProxyLookup::route_for(const std::string &request_url, Clock::time_point deadline)
{
    const Variables variables = read_variables(&process_environment);
    if (auto route = route_from_variables(variables)) {
        return *route;
    }
    const ProxyHelperClient::Outcome outcome = helper->look_up(request_url, deadline);
    if (!outcome.answers) {
        return ProxyRoute::failed(QString::fromLocal8Bit(outcome.failure.c_str()));
    }
    return route_from_answers(*outcome.answers, variables.no_proxy);
}
