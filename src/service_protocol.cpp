#include "service_protocol.h"

#include "ca_certificates.h"
#include "config.h"
#include "trusted_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// libcurl wants one global initialisation before any handle exists.
class CurlLibrary
{
public:
    CurlLibrary() : ready(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlLibrary()
    {
        if (ready) {
            curl_global_cleanup();
        }
    }
    CurlLibrary(const CurlLibrary &) = delete;
    CurlLibrary &operator=(const CurlLibrary &) = delete;

    const bool ready;
};

bool curl_initialised()
{
    static const CurlLibrary library;
    return library.ready;
}

struct SlistDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Only the status line counts, so the transfer stops at the end of the final
// header block: a slow or endless body can't hold the window up.
struct ResponseHead
{
    CURL *handle = nullptr;
    long status = 0;
};

// NOLINTNEXTLINE(readability-non-const-parameter): libcurl's callback type
size_t on_header_line(char *data, size_t size, size_t count, void *user_data)
{
    auto *head = static_cast<ResponseHead *>(user_data);
    const size_t length = size * count;
    const bool blank_line =
        (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (blank_line) {
        long code = 0;
        curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) { // 1xx heads are followed by the real one
            head->status = code;
            return 0; // ends the transfer
        }
    }
    return length;
}

size_t discard_body(char * /*data*/, size_t size, size_t count, void * /*user_data*/)
{
    return size * count;
}

QString one_line(const QString &text)
{
    return text.simplified();
}

// Sets options in turn; `result` is the first failure, after which nothing more is set.
struct OptionSetter
{
    CURL *curl;
    CURLcode result = CURLE_OK;

    template <typename Value>
    void operator()(CURLoption option, Value value)
    {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl, option, value);
        }
    }
};

// The proxy and the hosts reached without it, always both, as the lookup read
// them ("" is none): libcurl never reads the proxy variables itself.
CURLcode set_proxy_options(CURL *curl, const ProxyRoute &proxy, const std::string &system_bundle)
{
    OptionSetter set{curl};
    set(CURLOPT_PROXY, proxy.proxy_url().c_str());
    set(CURLOPT_NOPROXY, proxy.no_proxy().c_str());
    // The strongest scheme the proxy offers: Negotiate (Kerberos), Digest, Basic.
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // libcurl authenticates to a proxy only when it has a user name; an empty
    // one lets Negotiate use the user's ticket. A name in the proxy's URL wins.
    set(CURLOPT_PROXYUSERNAME, "");
    // An HTTPS proxy belongs to the network: the system's store vouches for it.
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_CAINFO, system_bundle.empty() ? nullptr : system_bundle.c_str());
    set(CURLOPT_PROXY_CAPATH, static_cast<const char *>(nullptr));
    return set.result;
}

} // namespace

ServiceEndpoint ServiceEndpoint::built_in()
{
    if (!CA_CERTIFICATES_GIVEN) {
        return {QString::fromUtf8(Config::SERVER_URL), QString()};
    }
    // The built-in authorities stay where the compiler put them: no copy.
    return {QString::fromUtf8(Config::SERVER_URL), QString(),
            QByteArray::fromRawData(reinterpret_cast<const char *>(CA_CERTIFICATES.data()),
                                    static_cast<int>(CA_CERTIFICATES.size()))};
}

ServiceProtocol::ServiceProtocol(const ServiceEndpoint &endpoint)
    : base_url(endpoint.base_url.toStdString()),
      ca_bundle(QFile::encodeName(endpoint.ca_bundle).toStdString()),
      ca_certificates(endpoint.ca_certificates)
{
}

CURL *ServiceProtocol::easy_handle()
{
    // Made on first use, so that starting the program costs no TLS set-up.
    if (!handle && curl_initialised()) {
        handle.reset(curl_easy_init());
        // The system's store as libcurl knows it, named as one file: a
        // store that comes from a single file is parsed once and cached.
        char *system_file = nullptr;
        if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &system_file) == CURLE_OK &&
            system_file) {
            system_bundle = system_file;
        }
        if (ca_bundle.empty() && !ca_certificates) {
            ca_bundle = system_bundle;
        }
    }
    return handle.get();
}

TrustedStore &ServiceProtocol::built_in_store()
{
    if (!trusted_store) {
        trusted_store = std::make_unique<TrustedStore>(*ca_certificates);
    }
    return *trusted_store;
}

ServiceProtocol::~ServiceProtocol() = default;

std::string ServiceProtocol::url_for(const char *path) const
{
    return base_url + "/api/" + Config::API_VERSION + path;
}

RequestOutcome ServiceProtocol::connect_client(const QString &client_id, Limit limit)
{
    return post_json(url_for("/client/connect"), client_id, limit);
}

RequestOutcome ServiceProtocol::disconnect_client(const QString &client_id, Limit limit)
{
    return post_json(url_for("/client/disconnect"), client_id, limit);
}

RequestOutcome ServiceProtocol::ping(const QString &client_id, Limit limit)
{
    return perform(url_for("/client/ping") + "?client_id=" + client_id.toStdString(), nullptr,
                   limit);
}

RequestOutcome ServiceProtocol::post_json(const std::string &url, const QString &client_id,
                                          Limit limit)
{
    const QJsonObject body{{QStringLiteral("client_id"), client_id}};
    const std::string json = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    return perform(url, &json, limit);
}

CURLcode ServiceProtocol::set_verification(CURL *curl, const ProxyRoute &proxy)
{
    OptionSetter set{curl};
    // Verification is never optional.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
    if (!ca_certificates) {
        set(CURLOPT_CAINFO, ca_bundle.empty() ? nullptr : ca_bundle.c_str());
        return set.result;
    }
    // Built-in authorities replace every file: nothing else is trusted. An
    // HTTPS proxy's handshake comes first and keeps the system's store.
    built_in_store().set_contexts_to_skip(proxy.is_https() ? 1 : 0);
    return set.result == CURLE_OK ? built_in_store().install(curl) : set.result;
}

RequestOutcome ServiceProtocol::perform(const std::string &url, const std::string *json_body,
                                        Limit limit)
{
    // libcurl reads 0 as "no limit"; a spent budget still gets a moment.
    limit = std::clamp(limit, Limit(1), REQUEST_TIMEOUT);
    CURL *curl = easy_handle();
    if (!curl) {
        return RequestOutcome::failed(QStringLiteral("libcurl could not be initialised"));
    }
    // Built-in authorities that can't be used fail every request before it starts.
    if (ca_certificates && !built_in_store().failure().isEmpty()) {
        return RequestOutcome::failed(built_in_store().failure());
    }
    // Finding the proxy is part of the request and spends from its limit.
    const auto start = ProxyLookup::Clock::now();
    const ProxyRoute proxy = proxies.route_for(url, start + limit);
    if (proxy.has_failed()) {
        return RequestOutcome::failed(proxy.description());
    }
    const auto spent = std::chrono::duration_cast<Limit>(ProxyLookup::Clock::now() - start);
    limit = std::max(limit - spent, Limit(1));
    curl_easy_reset(curl);
    error_buffer.fill('\0');
    ResponseHead head;
    head.handle = curl;
    HeaderList headers;

    OptionSetter set{curl};
    CURLcode &result = set.result;
    set(CURLOPT_ERRORBUFFER, error_buffer.data());
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTP09_ALLOWED, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(CONNECT_TIMEOUT, limit).count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Without it, a request that times out while the name is being resolved
    // waits for the resolver thread to finish (10 s with glibc's defaults).
    // The abandoned thread ends by itself when the lookup does.
    set(CURLOPT_QUICK_EXIT, 1L);
    if (result == CURLE_OK) {
        result = set_verification(curl, proxy);
    }
    if (result == CURLE_OK) {
        result = set_proxy_options(curl, proxy, system_bundle);
    }
    // Each request stands alone: no connection, TLS session or cookie carries over.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, &head);
    set(CURLOPT_WRITEFUNCTION, discard_body);
    if (json_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers) {
            return RequestOutcome::failed(QStringLiteral("out of memory"));
        }
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, json_body->c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        set(CURLOPT_HTTPHEADER, headers.get());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }

    if (result == CURLE_OK) {
        result = curl_easy_perform(curl);
    }
    // The header callback stops the transfer on purpose once the status is known.
    if (head.status != 0) {
        return RequestOutcome::answered(head.status);
    }
    if (result == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code != 0) {
            return RequestOutcome::answered(code);
        }
        return RequestOutcome::failed(QStringLiteral("the service sent no status"));
    }
    // A proxy's password never reaches the window: masked in libcurl's own
    // bytes, before anything else rewrites them.
    const std::string description =
        proxy.scrubbed(error_buffer[0] != '\0' ? error_buffer.data() : curl_easy_strerror(result));
    return RequestOutcome::failed(one_line(QString::fromLocal8Bit(description.c_str())));
}
