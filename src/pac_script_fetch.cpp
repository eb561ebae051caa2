#include "pac_script_fetch.h"

#include "curl_handles.h"
#include "proxy_lookup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <openssl/crypto.h>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace {

// libcurl wants one global initialisation before any handle exists. It
// counts them, so this one stays alongside the service link's; it is never
// undone, as a transfer of that link may still run when the process ends.
// OpenSSL must not free its state at exit either, whichever comes first.
bool curl_ready()
{
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
                              curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

using curl_handles::EasyHandle;
using curl_handles::MINIMUM_TLS;
using curl_handles::OptionSetter;
using curl_handles::UrlHandle;
using CurlText = curl_handles::Text;

// Control bytes shown as %XX, so that a message stays on one line.
std::string on_one_line(const std::string &text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7f) {
            std::array<char, 4> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "%%%02X", code);
            shown += escaped.data();
        } else {
            shown += byte;
        }
    }
    return shown;
}

// libcurl's own text on one line: its line breaks and tabs become spaces.
std::string simplified(const std::string &text)
{
    std::string line;
    for (const char byte : text) {
        const bool blank = byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t';
        if (blank) {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += byte;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return on_one_line(line);
}

// What a message about `url` shows of it: its password masked.
std::string shown_url(const std::string &url)
{
    return on_one_line(ProxyRoute::masked(url));
}

std::string size_limit_text()
{
    constexpr std::size_t mebibyte = std::size_t{1024} * 1024;
    if (PacScriptCache::SIZE_LIMIT % mebibyte == 0) {
        return std::to_string(PacScriptCache::SIZE_LIMIT / mebibyte) + " MiB";
    }
    return std::to_string(PacScriptCache::SIZE_LIMIT) + " bytes";
}

PacScriptCache::Script failed(std::string why, int transfer_error = 0)
{
    return {std::string(), std::move(why), transfer_error};
}

// The body as it arrives, never more than the limit.
struct Body
{
    CURL *handle = nullptr;
    std::string bytes;
    bool too_large = false;
    std::string location; // of the latest answer: where a refused redirect led
};

// Keeps the latest answer's Location, for a message about a refused redirect.
// NOLINTNEXTLINE(readability-non-const-parameter): libcurl's callback type
size_t on_header_line(char *data, size_t size, size_t count, void *user_data)
{
    auto *body = static_cast<Body *>(user_data);
    const size_t length = size * count;
    const std::string_view line(data, length);
    constexpr std::string_view status_start = "HTTP/";
    constexpr std::string_view location = "location:";
    if (line.substr(0, status_start.size()) == status_start) {
        body->location.clear();
    } else if (line.size() > location.size() &&
               std::equal(location.begin(), location.end(), line.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               })) {
        std::string_view value = line.substr(location.size());
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        body->location = first == std::string_view::npos
                             ? std::string()
                             : std::string(value.substr(first, last - first + 1));
    }
    return length;
}

// NOLINTNEXTLINE(readability-non-const-parameter): libcurl's callback type
size_t on_body(char *data, size_t size, size_t count, void *user_data)
{
    auto *body = static_cast<Body *>(user_data);
    const size_t length = size * count;
    // An error page is not read: its status decides.
    long status = 0;
    curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && status != 200) {
        return 0;
    }
    if (length > PacScriptCache::SIZE_LIMIT - body->bytes.size()) {
        body->too_large = true;
        return 0; // ends the transfer
    }
    body->bytes.append(data, length);
    return length;
}

// The parts of `url` libcurl is given: the URL without user information
// (the script is fetched with no credentials), its scheme and, for a file,
// its path. `failure` is set when the URL can't be fetched.
struct ParsedUrl
{
    std::string fetched;
    std::string scheme;
    std::string file_path;
    std::string failure;
};

ParsedUrl parse(const std::string &url)
{
    ParsedUrl parsed;
    if (url.empty()) {
        parsed.failure = "no PAC URL was given";
        return parsed;
    }
    const std::string shown = shown_url(url);
    const UrlHandle handle(curl_url());
    if (!handle) {
        parsed.failure = "out of memory";
        return parsed;
    }
    // Any scheme parses, so that the message can say which ones are taken.
    const CURLUcode code =
        curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        parsed.failure =
            "the PAC URL " + shown + " is not a URL (" + simplified(curl_url_strerror(code)) + ")";
        return parsed;
    }
    char *text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
        parsed.scheme = CurlText(text).get();
    }
    if (parsed.scheme != "http" && parsed.scheme != "https" && parsed.scheme != "file") {
        parsed.failure = "the PAC URL " + shown + " is not an http, https or file URL";
        return parsed;
    }
    // Setting a part to null removes it.
    if (curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK) {
        parsed.failure = "the PAC URL " + shown + " can't be used without its user name";
        return parsed;
    }
    text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
        parsed.fetched = CurlText(text).get();
    }
    if (parsed.scheme == "file") {
        text = nullptr;
        if (curl_url_get(handle.get(), CURLUPART_PATH, &text, CURLU_URLDECODE) == CURLUE_OK) {
            parsed.file_path = CurlText(text).get();
        }
    }
    if (parsed.fetched.empty() || (parsed.scheme == "file" && parsed.file_path.empty())) {
        parsed.failure = "the PAC URL " + shown + " can't be used";
    }
    return parsed;
}

// A file that is not a regular one could block libcurl's open (a named pipe
// with no writer) or never end (a device): refused before libcurl opens it.
std::string file_problem(const std::string &path, const std::string &shown)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0) {
        return {}; // libcurl says why it can't be read
    }
    if (!S_ISREG(status.st_mode)) {
        return "the PAC script at " + shown + " is not a regular file";
    }
    if (static_cast<unsigned long long>(status.st_size) > PacScriptCache::SIZE_LIMIT) {
        return "the PAC script at " + shown + " is larger than " + size_limit_text();
    }
    return {};
}

} // namespace

PacScriptCache::PacScriptCache(std::string ca_file_for_https, Clock::duration refresh_after)
    : ca_file(std::move(ca_file_for_https)), refresh_interval(refresh_after)
{
}

PacScriptCache::Script PacScriptCache::get(const std::string &url, Clock::time_point deadline)
{
    if (has_script && url == script_url && Clock::now() - fetched_at < refresh_interval) {
        return script;
    }
    Script fetched = fetch(url, deadline);
    has_script = fetched.ok();
    if (has_script) {
        script_url = url;
        script = fetched;
        fetched_at = Clock::now();
    } else {
        // A failed refetch drops the old script too: what the server says now counts.
        script_url.clear();
        script = Script();
    }
    return fetched;
}

void PacScriptCache::forget()
{
    has_script = false;
    script_url.clear();
    script = Script();
}

PacScriptCache::Script PacScriptCache::fetch(const std::string &url,
                                             Clock::time_point deadline) const
{
    const std::string shown = shown_url(url);
    const ParsedUrl parsed = parse(url);
    if (!parsed.failure.empty()) {
        return failed(parsed.failure);
    }
    if (parsed.scheme == "file") {
        if (std::string problem = file_problem(parsed.file_path, shown); !problem.empty()) {
            return failed(std::move(problem));
        }
    }
    // libcurl reads 0 as "no limit": a spent budget fetches nothing.
    const Clock::time_point now = Clock::now();
    const auto left = deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(0);
    if (left.count() < 1) {
        return failed("no time was left to fetch the PAC script at " + shown);
    }
    const long limit = static_cast<long>(left.count());
    if (!curl_ready()) {
        return failed("libcurl could not be initialised");
    }
    const EasyHandle easy(curl_easy_init());
    if (!easy) {
        return failed("libcurl could not be initialised");
    }
    CURL *curl = easy.get();

    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Body body;
    body.handle = curl;
    OptionSetter set{curl};
    set(CURLOPT_ERRORBUFFER, error_buffer.data());
    set(CURLOPT_URL, parsed.fetched.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https,file");
    // An http or https script may move to https only: never to a file, and
    // never from https down to plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, REDIRECT_LIMIT);
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_HTTPGET, 1L);
    // An enumerator in libcurl 7's header, a long in libcurl 8's: a long either way.
    const long http_1_1 = CURL_HTTP_VERSION_1_1;
    set(CURLOPT_HTTP_VERSION, http_1_1);
    set(CURLOPT_HTTP09_ALLOWED, 0L);
    // No compression asked for and none unpacked: the limit counts the bytes
    // as they arrive, so nothing can unpack past it.
    set(CURLOPT_ACCEPT_ENCODING, static_cast<const char *>(nullptr));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_FAILONERROR, 0L); // the status is judged below, with a message of our own
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, limit);
    set(CURLOPT_TIMEOUT_MS, limit);
    // A name lookup still running at the deadline is left to end by itself
    // instead of being waited for.
    set(CURLOPT_QUICK_EXIT, 1L);
    // The script says which proxy to use: it never comes through one.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    // No credentials and no cookies, from anywhere.
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_COOKIEFILE, static_cast<const char *>(nullptr));
    set(CURLOPT_COOKIE, static_cast<const char *>(nullptr));
    // Each fetch stands alone.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // The network's own server: verified, against the system's store unless
    // a file is given. The service's built-in authorities are not for it.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, MINIMUM_TLS);
    if (!ca_file.empty()) {
        set(CURLOPT_CAINFO, ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
    // An announced length over the limit stops the transfer before the body;
    // the body callback holds the limit when none is announced.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(SIZE_LIMIT));
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, &body);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &body);

    CURLcode code = set.result;
    if (code == CURLE_OK) {
        code = curl_easy_perform(curl);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    // A status other than 200 decides, unless libcurl failed for another
    // reason after it (a redirect it refused, a transfer cut short).
    const bool status_refused = status != 0 && status != 200;
    if (status_refused &&
        (code == CURLE_OK || code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED)) {
        return failed("the server of the PAC script at " + shown + " answered with status " +
                      std::to_string(status));
    }
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return failed("the PAC script at " + shown + " is larger than " + size_limit_text(), code);
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
        const std::string target =
            body.location.empty() ? std::string("another URL") : shown_url(body.location);
        return failed("the PAC script at " + shown + " is redirected to " + target +
                          ", which is not https: the script may move to https only",
                      code);
    }
    if (code != CURLE_OK) {
        std::string reason = error_buffer.front() != '\0' ? std::string(error_buffer.data())
                                                          : std::string(curl_easy_strerror(code));
        // libcurl may quote the URL it was given; that one holds no password.
        return failed("the PAC script at " + shown + " could not be fetched: " + simplified(reason),
                      code);
    }
    if (body.bytes.empty()) {
        return failed("the PAC script at " + shown + " is empty");
    }
    return {std::move(body.bytes), std::string(), 0};
}
