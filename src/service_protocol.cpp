#include "service_protocol.h"

#include "ca_certificates.h"
#include "config.h"
#include "curl_handles.h"
#include "trusted_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <openssl/crypto.h>
#include <system_error>

namespace {

// Transfer threads of this process that have not ended yet, abandoned ones included.
std::atomic<int> running_transfer_threads{0};
// Set for good once a transfer is abandoned: its thread may be inside libcurl
// or Kerberos, or in their thread-exit handlers after it counted itself out,
// until the process ends.
std::atomic<bool> transfer_abandoned{false};

// libcurl wants one global initialisation before any handle exists.
class CurlLibrary
{
public:
    CurlLibrary() = default;
    ~CurlLibrary()
    {
        // Never under a transfer that is still running: the process ends anyway.
        if (ready && !transfer_abandoned.load() && running_transfer_threads.load() == 0) {
            curl_global_cleanup();
        }
    }
    CurlLibrary(const CurlLibrary &) = delete;
    CurlLibrary &operator=(const CurlLibrary &) = delete;

    // OpenSSL frees its global state at exit unless told not to; an
    // abandoned transfer may still be inside libcurl then.
    const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
                       curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
};

bool curl_initialised()
{
    static const CurlLibrary library;
    return library.ready;
}

using curl_handles::EasyHandle;
using curl_handles::MINIMUM_TLS;
using curl_handles::OptionSetter;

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
    set(CURLOPT_PROXY_SSLVERSION, MINIMUM_TLS);
    // Named only for an HTTPS proxy, the one proxy with a TLS handshake: no
    // other transfer has any use for the system's file.
    const bool proxy_tls = proxy.is_https() && !system_bundle.empty();
    set(CURLOPT_PROXY_CAINFO, proxy_tls ? system_bundle.c_str() : nullptr);
    set(CURLOPT_PROXY_CAPATH, static_cast<const char *>(nullptr));
    return set.result;
}

// The service's certificate checks and authorities, for one transfer.
// `store` is the built-in authorities, or null for a file (`ca_bundle`).
CURLcode set_verification(CURL *curl, const std::string &ca_bundle, TrustedStore *store,
                          const ProxyRoute &proxy)
{
    OptionSetter set{curl};
    // Verification is never optional.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, MINIMUM_TLS);
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
    if (!store) {
        set(CURLOPT_CAINFO, ca_bundle.empty() ? nullptr : ca_bundle.c_str());
        return set.result;
    }
    // Built-in authorities replace every file: nothing else is trusted. An
    // HTTPS proxy's connections, made before its tunnel is up, keep the
    // system's store.
    store->set_https_proxy(proxy.is_https());
    return set.result == CURLE_OK ? store->install(curl) : set.result;
}

// One transfer as the worker runs it. Copies only: nothing points back at
// the ServiceProtocol or at anything else the caller owns.
struct TransferJob
{
    std::string url;
    std::optional<std::string> json_body;
    ProxyRoute proxy;
    long limit_ms = 1;
};

// What the transfer gave: the status, or libcurl's code and description.
struct TransferResult
{
    long status = 0;
    CURLcode result = CURLE_OK;
    std::string error; // libcurl's error buffer, empty when it said nothing
};

} // namespace

// A transfer thread's state. The thread holds it too (shared), so an
// abandoned worker keeps its handle, error buffer, headers, body and
// authorities until it ends, however long after its ServiceProtocol.
struct ServiceProtocol::TransferWorker
{
    TransferWorker(EasyHandle easy, std::string ca_file, std::string system_file,
                   std::unique_ptr<TrustedStore> authorities,
                   std::shared_ptr<std::atomic<int>> count)
        : handle(std::move(easy)), ca_bundle(std::move(ca_file)),
          system_bundle(std::move(system_file)), store(std::move(authorities)),
          stuck(std::move(count))
    {
    }

    std::mutex mutex;
    std::condition_variable changed;
    // Under the mutex:
    bool has_job = false;
    bool stopping = false;
    bool abandoned = false; // the caller gave up on it; it ends after this transfer
    std::uint64_t job_id = 0;
    std::uint64_t answered_id = 0;
    TransferJob job;
    TransferResult result;

    // The thread's own, never touched by the caller once the thread runs:
    EasyHandle handle;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    const std::string ca_bundle;
    const std::string system_bundle;
    std::unique_ptr<TrustedStore> store; // null when a file holds the authorities
    const std::shared_ptr<std::atomic<int>> stuck;

    static void run(const std::shared_ptr<TransferWorker> &self);
    TransferResult transfer(const TransferJob &next);
};

void ServiceProtocol::TransferWorker::run(const std::shared_ptr<TransferWorker> &self)
{
    std::unique_lock lock(self->mutex);
    while (true) {
        self->changed.wait(lock, [&] { return self->has_job || self->stopping; });
        if (self->stopping) {
            break;
        }
        self->has_job = false;
        const std::uint64_t id = self->job_id;
        const TransferJob job = std::move(self->job);
        lock.unlock();

        TransferResult outcome = self->transfer(job);

        lock.lock();
        self->result = std::move(outcome);
        self->answered_id = id;
        self->changed.notify_all();
        if (self->abandoned) {
            self->stuck->fetch_sub(1);
            break;
        }
    }
    lock.unlock();
    // libcurl's and OpenSSL's last calls on this thread, before it counts itself out.
    self->handle.reset();
    self->store.reset();
    running_transfer_threads.fetch_sub(1);
}

TransferResult ServiceProtocol::TransferWorker::transfer(const TransferJob &next)
{
    CURL *curl = handle.get();
    curl_easy_reset(curl);
    error_buffer.fill('\0');
    ResponseHead head;
    head.handle = curl;
    HeaderList headers;
    const long limit = std::max(next.limit_ms, 1L);

    OptionSetter set{curl};
    CURLcode &code = set.result;
    set(CURLOPT_ERRORBUFFER, error_buffer.data());
    set(CURLOPT_URL, next.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // An enumerator in libcurl 7's header, a long in libcurl 8's: a long either way.
    const long http_1_1 = CURL_HTTP_VERSION_1_1;
    set(CURLOPT_HTTP_VERSION, http_1_1);
    set(CURLOPT_HTTP09_ALLOWED, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        std::min(static_cast<long>(ServiceProtocol::CONNECT_TIMEOUT.count()), limit));
    set(CURLOPT_TIMEOUT_MS, limit);
    // Without it, a request that times out while the name is being resolved
    // waits for the resolver thread to finish (10 s with glibc's defaults).
    // The abandoned thread ends by itself when the lookup does.
    set(CURLOPT_QUICK_EXIT, 1L);
    if (code == CURLE_OK) {
        code = set_verification(curl, ca_bundle, store.get(), next.proxy);
    }
    if (code == CURLE_OK) {
        code = set_proxy_options(curl, next.proxy, system_bundle);
    }
    // Each request stands alone: no connection, TLS session or cookie carries over.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, &head);
    set(CURLOPT_WRITEFUNCTION, discard_body);
    if (next.json_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers) {
            return {0, CURLE_OUT_OF_MEMORY, "out of memory"};
        }
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, next.json_body->c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(next.json_body->size()));
        set(CURLOPT_HTTPHEADER, headers.get());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }

    if (code == CURLE_OK) {
        code = curl_easy_perform(curl);
    }
    TransferResult outcome;
    outcome.result = code;
    // The header callback stops the transfer on purpose once the status is known.
    outcome.status = head.status;
    if (outcome.status == 0 && code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    }
    outcome.error = error_buffer.data();
    // Nothing of this transfer stays set: the header list and the body go now.
    curl_easy_reset(curl);
    return outcome;
}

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

ServiceProtocol::TransferWorker *ServiceProtocol::transfer_worker()
{
    if (worker) {
        return worker.get();
    }
    // Made on first use, so that starting the program costs no TLS set-up.
    if (!curl_initialised()) {
        return nullptr;
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return nullptr;
    }
    if (!bundles_known) {
        bundles_known = true;
        // The system's store as libcurl knows it, named as one file: a
        // store that comes from a single file is parsed once and cached.
        char *system_file = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &system_file) == CURLE_OK &&
            system_file) {
            system_bundle = system_file;
        }
        if (ca_bundle.empty() && !ca_certificates) {
            ca_bundle = system_bundle;
        }
    }
    auto next = std::make_shared<TransferWorker>(
        std::move(easy), ca_bundle, system_bundle,
        ca_certificates ? built_in_store().share() : nullptr, stuck);
    running_transfer_threads.fetch_add(1);
    try {
        worker_thread = std::thread(&TransferWorker::run, next);
    } catch (const std::system_error &) {
        running_transfer_threads.fetch_sub(1);
        return nullptr;
    }
    worker = std::move(next);
    return worker.get();
}

TrustedStore &ServiceProtocol::built_in_store()
{
    if (!trusted_store) {
        // Asked for only when the build has built-in authorities.
        trusted_store = std::make_unique<TrustedStore>(ca_certificates.value_or(QByteArray()));
    }
    return *trusted_store;
}

int ServiceProtocol::running_transfers()
{
    return running_transfer_threads.load();
}

int ServiceProtocol::finish_process(int status)
{
    if (transfer_abandoned.load()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

ServiceProtocol::~ServiceProtocol()
{
    // The current worker is idle (a busy one was abandoned): it ends at once.
    if (worker) {
        {
            const std::scoped_lock lock(worker->mutex);
            worker->stopping = true;
        }
        worker->changed.notify_all();
        worker_thread.join();
    }
}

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

RequestOutcome ServiceProtocol::perform(const std::string &url, const std::string *json_body,
                                        Limit limit)
{
    // libcurl reads 0 as "no limit"; a spent budget still gets a moment.
    limit = std::clamp(limit, Limit(1), REQUEST_TIMEOUT);
    const auto start = ProxyLookup::Clock::now();
    const auto deadline = start + limit;
    // Threads stay bounded however many transfers get stuck.
    if (const int running = stuck->load(); running >= STUCK_TRANSFER_LIMIT) {
        return RequestOutcome::failed(
            QStringLiteral("Request not started: %1 earlier requests have not finished")
                .arg(running));
    }
    // Built-in authorities that can't be used fail every request before it starts.
    if (ca_certificates && !built_in_store().failure().isEmpty()) {
        return RequestOutcome::failed(built_in_store().failure());
    }
    TransferWorker *transfer = transfer_worker();
    if (!transfer) {
        return RequestOutcome::failed(QStringLiteral("libcurl could not be initialised"));
    }
    // Finding the proxy is part of the request and spends from its limit.
    const ProxyRoute proxy = proxies.route_for(url, deadline);
    if (proxy.has_failed()) {
        return RequestOutcome::failed(proxy.description());
    }
    const auto spent = std::chrono::duration_cast<Limit>(ProxyLookup::Clock::now() - start);
    const Limit left = std::max(limit - spent, Limit(1));
    // libcurl's own limit ends the transfer a little before the deadline, so
    // that its outcome arrives in time and the worker is kept.
    const Limit transfer_limit = std::max(left - std::min(TRANSFER_MARGIN, left / 4), Limit(1));

    std::unique_lock lock(transfer->mutex);
    const std::uint64_t id = ++transfer->job_id;
    transfer->job = {url, json_body ? std::optional<std::string>(*json_body) : std::nullopt, proxy,
                     static_cast<long>(transfer_limit.count())};
    transfer->has_job = true;
    transfer->changed.notify_all();
    if (!transfer->changed.wait_until(lock, deadline,
                                      [&] { return transfer->answered_id == id; })) {
        // Still inside libcurl (a Kerberos KDC that does not answer, say): the
        // worker keeps all it uses and ends by itself; the next request gets a new one.
        transfer->abandoned = true;
        transfer_abandoned.store(true);
        stuck->fetch_add(1);
        lock.unlock();
        worker_thread.detach();
        worker.reset();
        return RequestOutcome::failed(
            QStringLiteral("No outcome after %1 ms; the request was abandoned")
                .arg(std::chrono::duration_cast<Limit>(ProxyLookup::Clock::now() - start).count()));
    }
    const TransferResult result = std::move(transfer->result);
    lock.unlock();

    if (result.status != 0) {
        return RequestOutcome::answered(result.status);
    }
    if (result.result == CURLE_OK) {
        return RequestOutcome::failed(QStringLiteral("the service sent no status"));
    }
    // A proxy's password never reaches the window: masked in libcurl's own
    // bytes, before anything else rewrites them.
    const std::string description = proxy.scrubbed(
        !result.error.empty() ? result.error : std::string(curl_easy_strerror(result.result)));
    return RequestOutcome::transfer_failed(result.result,
                                           one_line(QString::fromLocal8Bit(description.c_str())));
}
