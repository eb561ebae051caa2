#include "proxy_lookup.h"

#include "curl_handles.h"
#include "pac_evaluator_client.h"
#include "pac_script_fetch.h"
#include "proxy_settings.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <string_view>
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

// A description is one line: a control character in a value (a line break
// inside a pasted one, say) is shown as its escape.
std::string on_one_line(const std::string &text)
{
    static constexpr std::string_view CONTROLS = "\t\n\r\v\f";
    static constexpr std::string_view LETTERS = "tnrvf";
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (const std::size_t at = CONTROLS.find(c); at != std::string_view::npos) {
            line += '\\';
            line += LETTERS[at];
        } else if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += HEX[byte >> 4];
            line += HEX[byte & 0xf];
        } else {
            line += c;
        }
    }
    return line;
}

// Whether `address` is host:port as a PAC result names a proxy, the host a
// name or an address ("[::1]" for IPv6): nothing that would read as a user
// name, a path or a second entry, and a port from 1 to 65535.
bool is_proxy_address(std::string_view address)
{
    const std::size_t colon = address.rfind(':');
    const bool bracketed = !address.empty() && address.front() == '[';
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
        colon + 6 < address.size() || (bracketed && address[colon - 1] != ']')) {
        return false;
    }
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    const bool host_ok = std::all_of(host.begin(), host.end(), [bracketed](char c) {
        return is_alnum(c) || c == '.' || c == '-' || c == '_' ||
               (bracketed && (c == ':' || c == '[' || c == ']'));
    });
    if (!host_ok ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long number = std::stol(std::string(port));
    return number > 0 && number <= 65535;
}

// The host (no brackets) and port of `request_url`, its scheme's default
// port when it names none; nothing when it is not a URL.
std::optional<std::pair<std::string, int>> request_target(const std::string &request_url)
{
    const curl_handles::UrlHandle url(curl_url());
    const auto arguments = PacEvaluatorClient::script_arguments(request_url);
    char *port = nullptr;
    if (!url || !arguments ||
        curl_url_set(url.get(), CURLUPART_URL, request_url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) {
        return std::nullopt;
    }
    const int number = std::atoi(port);
    curl_free(port);
    return std::make_pair(arguments->host, number);
}

ProxyRoute checked(ProxyRoute route, const QString &source)
{
    if (ProxyRoute::read_as_written(route.proxy_url())) {
        return route;
    }
    return ProxyRoute::failed(
        QStringLiteral("The proxy %1 from %2 is not read as written: percent-encode every "
                       "\"/\", \"?\", \"#\" and \"@\" in its user name and password")
            .arg(QString::fromUtf8(on_one_line(ProxyRoute::masked(route.proxy_url())).c_str()),
                 source));
}

// Spaces, tabs and line breaks, which no URL holds at either end, with how
// each is shown in the one-line description: the ASCII ones, and the spaces
// that web pages and word processors put in (no-break, typographic,
// zero-width, the byte order mark), in UTF-8, shown by their code point as
// they can't be seen.
struct Blank
{
    std::string_view bytes;
    std::string_view shown;
};
constexpr std::array<Blank, 22> BLANKS{{
    {" ", " "},
    {"\t", "\\t"},
    {"\n", "\\n"},
    {"\r", "\\r"},
    {"\v", "\\v"},
    {"\f", "\\f"},
    {"\xC2\xA0", "\\u00A0"},
    {"\xE2\x80\x80", "\\u2000"},
    {"\xE2\x80\x81", "\\u2001"},
    {"\xE2\x80\x82", "\\u2002"},
    {"\xE2\x80\x83", "\\u2003"},
    {"\xE2\x80\x84", "\\u2004"},
    {"\xE2\x80\x85", "\\u2005"},
    {"\xE2\x80\x86", "\\u2006"},
    {"\xE2\x80\x87", "\\u2007"},
    {"\xE2\x80\x88", "\\u2008"},
    {"\xE2\x80\x89", "\\u2009"},
    {"\xE2\x80\x8A", "\\u200A"},
    {"\xE2\x80\x8B", "\\u200B"},
    {"\xE2\x80\xAF", "\\u202F"},
    {"\xE3\x80\x80", "\\u3000"},
    {"\xEF\xBB\xBF", "\\uFEFF"},
}};

// The blank that `text` starts with (or ends with, `at_end`); nullptr when none.
const Blank *blank_at(std::string_view text, bool at_end)
{
    for (const Blank &blank : BLANKS) {
        if (text.size() >= blank.bytes.size() &&
            text.compare(at_end ? text.size() - blank.bytes.size() : 0, blank.bytes.size(),
                         blank.bytes) == 0) {
            return &blank;
        }
    }
    return nullptr;
}

// A value pasted from a web page may bring blanks along. libcurl takes none
// (it refuses the value, or finds no scheme), and neither does the client,
// which reads the variables as libcurl does: it says what is wrong, so that
// the variable is put right for every program that reads it.
std::optional<ProxyRoute> refused_for_blanks(const std::string &variable, const std::string &value)
{
    std::string_view rest = value;
    std::string leading;
    while (const Blank *blank = blank_at(rest, false)) {
        leading += blank->shown;
        rest.remove_prefix(blank->bytes.size());
    }
    if (rest.empty()) {
        return ProxyRoute::failed(
            QStringLiteral("The proxy variable %1 holds only blanks: unset it, or give it the "
                           "proxy's URL")
                .arg(QString::fromLatin1(variable.c_str())));
    }
    std::string trailing;
    while (const Blank *blank = blank_at(rest, true)) {
        trailing.insert(0, blank->shown);
        rest.remove_suffix(blank->bytes.size());
    }
    const bool before = !leading.empty();
    const bool after = !trailing.empty();
    if (!before && !after) {
        return std::nullopt;
    }
    // Masked without the blanks, so that they don't hide where the password is.
    const std::string shown =
        leading + on_one_line(ProxyRoute::masked(std::string(rest))) + trailing;
    QString where = QStringLiteral("ends with");
    if (before) {
        where = after ? QStringLiteral("starts and ends with") : QStringLiteral("starts with");
    }
    return ProxyRoute::failed(
        QStringLiteral("The proxy \"%1\" from %2 %3 a space, tab or line break: remove the "
                       "blanks around the URL")
            .arg(QString::fromUtf8(shown.c_str()), QString::fromLatin1(variable.c_str()), where));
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

ProxyLookup::ProxyLookup() : ProxyLookup(PacEvaluatorClient::installed_path()) {}

ProxyLookup::ProxyLookup(const std::string &evaluator_path)
    : evaluator(std::make_unique<PacEvaluatorClient>(evaluator_path)),
      scripts(std::make_unique<PacScriptCache>())
{
}

ProxyLookup::~ProxyLookup() = default;

long ProxyLookup::helper_process() const
{
    return static_cast<long>(evaluator->evaluator_pid());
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
    if (auto refusal = refused_for_blanks(variables.proxy_variable, variables.proxy)) {
        return refusal;
    }
    return checked(
        ProxyRoute::from_variable(variables.proxy_variable, variables.proxy, variables.no_proxy),
        QString::fromLatin1(variables.proxy_variable.c_str()));
}

std::optional<std::string> ProxyLookup::usable_proxy(const std::vector<std::string> &answers)
{
    // A PAC script and the desktop name socks proxies without saying who
    // resolves names: the proxy does, so that a client on a managed network
    // needs no DNS of its own.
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
        std::string rest = answer;
        if (length > 0) {
            rest = after == std::string::npos ? "" : answer.substr(after);
        }
        for (const auto &[from, to] : schemes) {
            if (scheme == from) {
                return to[0] == '\0' ? std::string() : to + rest;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> ProxyLookup::answers_from_pac(const std::string &pac_result)
{
    // The PAC keywords; SOCKS alone says no version, and stays so (socks://).
    static const std::array<std::pair<const char *, const char *>, 5> keywords{{
        {"proxy", "http://"},
        {"https", "https://"},
        {"socks", "socks://"},
        {"socks4", "socks4://"},
        {"socks5", "socks5://"},
    }};
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::vector<std::string> answers;
    std::size_t start = 0;
    while (start <= pac_result.size()) {
        const std::size_t end = std::min(pac_result.find(';', start), pac_result.size());
        std::string_view entry(pac_result);
        entry = entry.substr(start, end - start);
        start = end + 1;
        const std::size_t first = entry.find_first_not_of(blanks);
        if (first == std::string_view::npos) {
            continue; // an empty entry
        }
        entry = entry.substr(first, entry.find_last_not_of(blanks) - first + 1);
        const std::size_t gap = entry.find_first_of(blanks);
        const std::string keyword = lower_case(std::string(entry.substr(0, gap)));
        if (gap == std::string_view::npos) {
            if (keyword == "direct") {
                answers.emplace_back("direct://");
            }
            continue;
        }
        std::string_view address = entry.substr(gap);
        address.remove_prefix(address.find_first_not_of(blanks));
        if (!is_proxy_address(address)) {
            continue;
        }
        for (const auto &[name, scheme] : keywords) {
            if (keyword == name) {
                answers.push_back(scheme + std::string(address));
            }
        }
    }
    return answers;
}

std::vector<std::string> ProxyLookup::with_credentials(std::vector<std::string> answers,
                                                       const std::string &user,
                                                       const std::string &password)
{
    if (user.empty()) {
        return answers;
    }
    // Every byte but the unreserved ones encoded, so that libcurl reads the
    // user name and password as they are.
    const auto encoded = [](const std::string &text) {
        static constexpr std::string_view HEX = "0123456789ABCDEF";
        std::string result;
        for (const char c : text) {
            if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                result += c;
            } else {
                const auto byte = static_cast<unsigned char>(c);
                result += '%';
                result += HEX[byte >> 4];
                result += HEX[byte & 0xf];
            }
        }
        return result;
    };
    const std::string credentials = encoded(user) + ':' + encoded(password) + '@';
    for (std::string &answer : answers) {
        for (const char *scheme : {"http://", "https://"}) {
            const std::string prefix(scheme);
            if (lower_case(answer.substr(0, prefix.size())) == prefix &&
                answer.find('@') == std::string::npos) {
                answer.insert(prefix.size(), credentials);
                break;
            }
        }
    }
    return answers;
}

ProxyRoute ProxyLookup::route_from_answers(const std::vector<std::string> &answers,
                                           const std::string &no_proxy)
{
    if (answers.empty()) {
        return ProxyRoute::failed(QStringLiteral(
            "Proxy lookup failed: the PAC script named no proxy the client can read"));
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
    const Clock::time_point start_time = Clock::now();
    const Variables variables = read_variables(&process_environment);
    if (auto route = route_from_variables(variables)) {
        return *route;
    }
    // The desktop's settings, read anew for each request: a change reaches
    // the next one.
    const ProxySettings settings = read_proxy_settings(&process_environment);
    const std::string origin = settings.origin.empty() ? "the desktop settings" : settings.origin;
    // Everything but the password, which no process but this one holds.
    std::string stamp = std::to_string(static_cast<int>(settings.mode)) + '\n' +
                        settings.autoconfig_url + '\n' + settings.user + '\n';
    for (const std::string &pattern : settings.ignore_hosts) {
        stamp += pattern + '\n';
    }
    if (stamp != settings_stamp) {
        // Fetched again, and run by a fresh evaluator.
        scripts->forget();
        settings_stamp = stamp;
    }
    switch (settings.mode) {
    case ProxySettings::Mode::None:
        return ProxyRoute::through({}, variables.no_proxy);
    case ProxySettings::Mode::Manual:
    case ProxySettings::Mode::Variables:
        return checked(
            ProxyRoute::through(manual_proxy_for(settings, request_url), variables.no_proxy),
            QString::fromStdString(origin));
    case ProxySettings::Mode::AutoConfigUrl:
    case ProxySettings::Mode::Wpad:
        break;
    }
    const auto target = request_target(request_url);
    if (!target) {
        return ProxyRoute::failed(
            QStringLiteral("Proxy lookup failed: the request URL can't be read"));
    }
    // The desktop's ignore list holds for a script's answer too.
    if (host_is_ignored(settings.ignore_hosts, target->first, target->second)) {
        return ProxyRoute::through({}, variables.no_proxy);
    }
    const std::string script_url = settings.mode == ProxySettings::Mode::Wpad
                                       ? std::string("http://wpad/wpad.dat")
                                       : settings.autoconfig_url;
    const auto waited = [start_time] {
        return QString::number(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_time)
                .count());
    };
    const PacScriptCache::Script script = scripts->get(script_url, deadline);
    if (!script.ok()) {
        if (Clock::now() >= deadline || script.transfer_error == CURLE_OPERATION_TIMEDOUT) {
            return ProxyRoute::failed(
                QStringLiteral("Proxy lookup timed out after %1 ms").arg(waited()));
        }
        return ProxyRoute::failed(QStringLiteral("Proxy lookup failed: %1")
                                      .arg(QString::fromStdString(on_one_line(script.failure))));
    }
    const PacEvaluatorClient::Outcome outcome =
        evaluator->find_proxy(script.bytes, stamp, request_url, deadline);
    if (!outcome.pac_result) {
        // A script that could not give an answer is fetched again next time:
        // its server may have mended it meanwhile.
        scripts->forget();
        return ProxyRoute::failed(QString::fromStdString(on_one_line(outcome.failure)));
    }
    return route_from_answers(
        with_credentials(answers_from_pac(*outcome.pac_result), settings.user, settings.password),
        variables.no_proxy);
}
