// Fuzzes how the client reads its proxy and masks the proxy's password:
// proxy variables and proxy lookup answers of any scheme and user
// information, and libcurl-like messages that quote the proxy back (whole,
// once or twice, cut at libcurl's 255 bytes on any byte of the URL the input
// chooses, or as the host and port libcurl parsed).
//
// The input is split deterministically into a proxy URL built from known
// parts (scheme, user, password, host and the rest), the other variables, and
// the text around the quote. The oracle, on every input:
// - a message that quotes the URL once reads exactly as before, with the
//   password, and nothing else, replaced by "****";
// - no password, as written or percent-decoded, survives anywhere else;
// - what a refusal says, and the host and port libcurl would name, are the
//   same for another password of the same shape (so they can't show it);
// - a proxy that is not refused is one whose user name and password libcurl
//   reads as written;
// - the variables are taken in libcurl's order, empty ones skipped, and an
//   HTTPS proxy is one libcurl reads as https, in any case.
// Nothing here reads the machine's environment.
#include "proxy_lookup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MESSAGE_LIMIT = CURL_ERROR_SIZE - 1;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "oracle: %s\n%s\n", what, detail.c_str());
    std::abort();
}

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

std::string without(std::string text, const std::string &bytes)
{
    std::string kept;
    for (char c : text) {
        if (c != '\0' && bytes.find(c) == std::string::npos) {
            kept += c;
        }
    }
    return kept;
}

int hex_value(char c)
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

std::string percent_decoded(const std::string &text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string percent_encoded(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

// Another password of the same shape: every letter and digit moved on within
// its class (hex digits stay hex digits), everything else kept.
std::string other_password(std::string password)
{
    for (char &c : password) {
        if (c >= '0' && c <= '9') {
            c = static_cast<char>('0' + (c - '0' + 1) % 10);
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>('a' + (c - 'a' + 1) % 6);
        } else if (c >= 'g' && c <= 'z') {
            c = static_cast<char>('g' + (c - 'g' + 1) % 20);
        } else if (c >= 'A' && c <= 'F') {
            c = static_cast<char>('A' + (c - 'A' + 1) % 6);
        } else if (c >= 'G' && c <= 'Z') {
            c = static_cast<char>('G' + (c - 'G' + 1) % 20);
        }
    }
    return password;
}

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// libcurl's message buffer: the text is cut, never ended with "...".
std::string as_libcurl_writes(const std::string &text)
{
    return text.substr(0, MESSAGE_LIMIT);
}

struct UrlDeleter
{
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

// What libcurl makes of a proxy URL: its scheme, host (decoded, as libcurl
// names it), port, and user name and password (as written); nothing when it
// refuses the URL.
struct LibcurlReading
{
    std::string scheme;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};

std::optional<LibcurlReading> libcurl_reading(const std::string &url)
{
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    LibcurlReading reading;
    const std::array<std::pair<CURLUPart, std::string *>, 5> parts{{
        {CURLUPART_SCHEME, &reading.scheme},
        {CURLUPART_HOST, &reading.host},
        {CURLUPART_PORT, &reading.port},
        {CURLUPART_USER, &reading.user},
        {CURLUPART_PASSWORD, &reading.password},
    }};
    for (const auto &[part, value] : parts) {
        char *text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, part == CURLUPART_HOST ? CURLU_URLDECODE : 0) ==
                CURLUE_OK &&
            text) {
            *value = text;
        }
        curl_free(text);
    }
    return reading;
}

// A proxy URL and the parts it was built from: url == head + password + tail.
struct Proxy
{
    std::string user;
    std::string head; // scheme, user name and ":"
    std::string password;
    std::string tail; // "@", host and the rest
    std::string url() const { return head + password + tail; }
};

const char *const SCHEMES[] = {"",          "http://",    "HTTP://",   "https://",   "HttpS://",
                               "socks5://", "socks5h://", "SOCKS4://", "socks4a://", "socks://",
                               "http:/",    "https:///",  "gopher://", "x+y.z-1://"};

// Stands in the suffix for a second quote of the proxy URL.
const std::string QUOTE_AGAIN = "\x01";

const char *const VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "http_proxy",  "HTTP_PROXY",  "no_proxy",  "NO_PROXY"};

// A message and the password it must not show; checks the whole oracle.
void check_message(const ProxyRoute &route, const Proxy &used, const std::string &prefix,
                   const std::string &suffix_template)
{
    const std::string url = used.url();
    const std::string masked = used.password.empty() ? url : used.head + "****" + used.tail;
    // QUOTE_AGAIN in the suffix: the message quotes the URL a second time.
    const std::string suffix = replaced(suffix_template, QUOTE_AGAIN, url);
    const std::string full = prefix + url + suffix;
    const std::string message = as_libcurl_writes(full);
    const std::string scrubbed = route.scrubbed(message);

    // The exact outcome, when the URL is quoted once and its shape is plain.
    const std::size_t whole = occurrences(message, url);
    std::size_t cut_matches = 0; // the message ends in the URL's first part, past the ":"
    if (message.size() >= MESSAGE_LIMIT) {
        for (std::size_t length = used.head.size() + 1; length < url.size(); ++length) {
            cut_matches += ends_with(message, url.substr(0, length)) ? 1 : 0;
        }
    }
    const bool cut_inside =
        full.size() > MESSAGE_LIMIT && MESSAGE_LIMIT < prefix.size() + url.size();
    std::optional<std::string> expected;
    if (used.password.empty()) {
        expected = message;
    } else if (!cut_inside && whole == 1 && cut_matches == 0) {
        // The cut falls after the URL: the same number of bytes of suffix.
        const std::size_t kept_suffix =
            message.size() - std::min(message.size(), prefix.size() + url.size());
        expected = prefix + masked + suffix.substr(0, kept_suffix);
    } else if (cut_inside && whole == 0 && prefix.size() < MESSAGE_LIMIT) {
        const std::size_t length = MESSAGE_LIMIT - prefix.size(); // of the URL, kept
        const std::size_t own = length > used.head.size() ? 1 : 0;
        if (cut_matches == own && occurrences(prefix, used.head) == 0) {
            if (length <= used.head.size()) {
                expected = message;
            } else if (length <= used.head.size() + used.password.size()) {
                expected = prefix + used.head + "****";
            } else {
                expected = prefix + used.head + "****" +
                           used.tail.substr(0, length - used.head.size() - used.password.size());
            }
        }
    }
    if (expected && scrubbed != *expected) {
        fail("the message changed other than by its password",
             "url:      " + url + "\nmessage:  " + message + "\nscrubbed: " + scrubbed +
                 "\nexpected: " + *expected);
    }

    // Whatever the shape: no password, as written or decoded, survives where
    // nothing else in the message holds it.
    if (used.password.find_first_not_of('*') == std::string::npos) {
        return; // "****" itself, or no password at all
    }
    const std::string innocent = prefix + masked + replaced(suffix_template, QUOTE_AGAIN, masked);
    for (const std::string &secret : {used.password, percent_decoded(used.password)}) {
        if (secret.size() >= 3 && innocent.find(secret) == std::string::npos &&
            scrubbed.find(secret) != std::string::npos) {
            fail("a password survived", "url:      " + url + "\nmessage:  " + message +
                                            "\nscrubbed: " + scrubbed + "\nsecret:   " + secret);
        }
    }
}

// The route libcurl gets for `proxy`, once as a variable and once from the proxy lookup.
void check_proxy(const Proxy &proxy, const std::string &prefix, const std::string &suffix,
                 const std::string &variable)
{
    Proxy other = proxy;
    other.password = other_password(proxy.password);

    const auto from_variable = [&](const Proxy &value) {
        return ProxyLookup::route_from_variables({variable, value.url(), "no.test"});
    };
    const auto from_lookup = [&](const Proxy &value) {
        return ProxyLookup::route_from_answers({"ftp://x.test:21", value.url()}, "");
    };
    const std::optional<ProxyRoute> variable_route = from_variable(proxy);
    const std::optional<ProxyRoute> variable_other = from_variable(other);
    if (!variable_route || !variable_other ||
        (!variable_route->has_failed() && variable_route->variable() != variable)) {
        fail("a variable with a value named no proxy", proxy.url());
    }
    const ProxyRoute answer_route = from_lookup(proxy);
    const ProxyRoute answer_other = from_lookup(other);

    const std::array<std::pair<const ProxyRoute *, const ProxyRoute *>, 2> routes{{
        {&*variable_route, &*variable_other},
        {&answer_route, &answer_other},
    }};
    for (const auto &[route, twin] : routes) {
        // A refusal depends on the password's shape, never on its letters.
        if (route->has_failed() != twin->has_failed() ||
            route->description() != twin->description()) {
            fail("a refusal tells one password from another",
                 proxy.url() + "\n" + route->description().toStdString() + "\n" +
                     twin->description().toStdString());
        }
        if (route->has_failed()) {
            continue;
        }
        // the lookup's scheme may change its spelling; the rest is as written.
        Proxy used = proxy;
        const std::string url = route->proxy_url();
        if (!ends_with(url, proxy.password + proxy.tail)) {
            fail("the route changed the URL past its scheme", proxy.url() + "\n" + url);
        }
        used.head = url.substr(0, url.size() - proxy.password.size() - proxy.tail.size());
        Proxy used_other = used;
        used_other.password = other.password;

        const std::optional<LibcurlReading> reading = libcurl_reading(url);
        const std::optional<LibcurlReading> other_reading = libcurl_reading(used_other.url());
        if (reading.has_value() != other_reading.has_value()) {
            continue; // libcurl reads the other password differently; nothing to compare
        }
        // libcurl connects only to a proxy of a scheme it knows; any other it
        // refuses, quoting the whole URL.
        const std::string scheme = reading ? lower_case(reading->scheme) : "";
        const bool connects = scheme == "http" || scheme == "https" || scheme == "socks" ||
                              scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
                              scheme == "socks5h";
        if (connects) {
            // What libcurl names besides the whole URL can't depend on the password.
            if (reading->host != other_reading->host || reading->port != other_reading->port) {
                fail("libcurl would name a part of the password as the proxy's host or port",
                     url + "\nhost " + reading->host + " port " + reading->port);
            }
            // A route that is not refused is one libcurl reads as written
            // (the slashes after the scheme are the scheme's, however many).
            const std::size_t user_start = proxy.user.find_first_not_of('/');
            const std::string user =
                user_start == std::string::npos ? "" : proxy.user.substr(user_start);
            if (reading->user != user || reading->password != proxy.password) {
                fail("libcurl reads another user name or password than the one written",
                     url + "\nuser " + reading->user + " password " + reading->password);
            }
            if (route->is_https() != (scheme == "https")) {
                fail("is_https() disagrees with libcurl", url + "\nscheme " + reading->scheme);
            }
            for (const std::string &text :
                 {"Could not resolve proxy: " + reading->host,
                  "Failed to connect to " + reading->host + " port " + reading->port +
                      " after 0 ms: Couldn't connect to server",
                  std::string("CONNECT tunnel failed, response 407"), prefix + suffix}) {
                const std::string message = as_libcurl_writes(text);
                if (message.find(url) == std::string::npos && message.size() < MESSAGE_LIMIT &&
                    route->scrubbed(message) != message) {
                    fail("a message that does not quote the URL changed",
                         url + "\n" + message + "\n" + route->scrubbed(message));
                }
            }
        }
        check_message(*route, used, prefix, suffix);
    }
}

void check_variables(FuzzedDataProvider &input, const std::string &proxy_url)
{
    std::map<std::string, std::string> environment;
    for (const char *name : VARIABLES) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            break; // unset
        case 1:
            environment[name] = "";
            break;
        case 2:
            environment[name] = proxy_url;
            break;
        default:
            environment[name] = input.ConsumeRandomLengthString(16);
            break;
        }
    }
    const ProxyLookup::Variables read =
        ProxyLookup::read_variables([&](const char *name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
        });
    std::string variable;
    std::string no_proxy;
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (variable.empty() && !environment[name].empty()) {
            variable = name;
        }
    }
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        if (no_proxy.empty()) {
            no_proxy = environment[name];
        }
    }
    if (read.proxy_variable != variable || read.no_proxy != no_proxy ||
        (!variable.empty() && read.proxy != environment[variable])) {
        fail("the variables were read unlike libcurl", read.proxy_variable + " / " + read.proxy);
    }
    const std::optional<ProxyRoute> route = ProxyLookup::route_from_variables(read);
    if (route.has_value() != !variable.empty()) {
        fail("a route without a variable, or none with one", variable);
    }
    if (route && !route->has_failed() &&
        (route->proxy_url() != read.proxy || route->no_proxy() != no_proxy)) {
        fail("libcurl would not get the values read", route->proxy_url());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Proxy proxy;
    const std::size_t scheme_choice =
        input.ConsumeIntegralInRange<std::size_t>(0, std::size(SCHEMES) - 1);
    const std::string user = without(input.ConsumeRandomLengthString(24), ":@");
    std::string password = without(input.ConsumeRandomLengthString(300), std::string(1, '\0'));
    if (input.ConsumeBool()) {
        password = percent_encoded(password);
    }
    const std::string host = without(input.ConsumeRandomLengthString(24), "@");
    const std::string rest = without(input.ConsumeRandomLengthString(16), "@");
    const std::size_t template_choice = input.ConsumeIntegralInRange<std::size_t>(0, 3);
    std::string prefix = without(input.ConsumeRandomLengthString(260), "@");
    std::string suffix = without(input.ConsumeRandomLengthString(64), "@" + QUOTE_AGAIN);
    prefix = without(prefix, QUOTE_AGAIN);
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
        suffix += "', '" + QUOTE_AGAIN + "'"; // the URL quoted twice
    }
    const std::string variable = VARIABLES[input.ConsumeIntegralInRange<int>(0, 3)];

    proxy.user = user;
    proxy.head = std::string(SCHEMES[scheme_choice]) + user + ":";
    proxy.password = password;
    proxy.tail = "@" + host + rest;
    // A person reads the scheme, then the user name up to the first ":". Left
    // out: a URL with no scheme whose user name reads as one ("http" and a
    // password that starts with "/").
    if (scheme_choice == 0 && !password.empty() && password[0] == '/' && !user.empty()) {
        return 0;
    }
    if (proxy.url().empty() || proxy.url().find('\0') != std::string::npos) {
        return 0;
    }
    static const char *const templates[][2] = {
        {"Unsupported proxy syntax in '", "'"},
        {"Unsupported proxy scheme for '", "'"},
        {"Unsupported proxy '", "', libcurl is built without the HTTPS-proxy support."},
    };
    if (template_choice < std::size(templates)) {
        prefix = templates[template_choice][0] + prefix.substr(0, prefix.size() % 200);
        suffix = templates[template_choice][1] + suffix;
    }
    // Half the inputs put libcurl's cut on a byte of the quoted URL that they
    // choose, or right after it: every cut position is one choice away,
    // whatever the lengths of the parts.
    if (input.ConsumeBool()) {
        const std::size_t quoted = input.ConsumeIntegralInRange<std::size_t>(
            0, std::min(proxy.url().size(), MESSAGE_LIMIT));
        prefix.resize(MESSAGE_LIMIT - quoted, ' ');
    }
    check_proxy(proxy, prefix, suffix, variable);
    check_variables(input, proxy.url());
    return 0;
}
