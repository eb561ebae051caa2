#pragma once

#include "proxy_lookup.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

class TrustedStore;

// Where the service lives and which authorities vouch for it.
struct ServiceEndpoint
{
    QString base_url;  // https://host[:port], no trailing slash
    QString ca_bundle; // PEM file; empty means the system's store
    // Built-in authorities (PEM text). When set they are the only ones trusted,
    // even when there are none: an empty set trusts nothing, never the
    // system's store.
    std::optional<QByteArray> ca_certificates = std::nullopt;

    // The endpoint this build was configured for.
    static ServiceEndpoint built_in();
};

// What a request gives back: the response's status code, or a failure with a
// one-line description when no response arrived.
class RequestOutcome
{
public:
    static RequestOutcome answered(long status) { return {status, CURLE_OK, QString()}; }
    static RequestOutcome failed(const QString &description) { return {0, CURLE_OK, description}; }
    // libcurl ended the transfer with `code`; `description` is its own text.
    static RequestOutcome transfer_failed(CURLcode code, const QString &description)
    {
        return {0, code, description};
    }

    bool has_status() const { return status_code != 0; }
    long status() const { return status_code; }
    const QString &description() const { return failure; }
    // What libcurl ended the transfer with; CURLE_OK when the failure was
    // not libcurl's (or there was none). Its wording differs by release.
    CURLcode transfer_error() const { return curl_code; }
    // The service accepts a connect or a ping with 200 and nothing else.
    bool is_accepted() const { return status_code == 200; }

private:
    RequestOutcome(long status, CURLcode code, QString description)
        : status_code(status), curl_code(code), failure(std::move(description))
    {
    }

    long status_code;
    CURLcode curl_code;
    QString failure;
};

// The client's half of the service protocol. Every request blocks its caller
// until the outcome is known, which takes at most its time limit.
//
// The transfer itself runs on a worker thread that owns its libcurl handle:
// libcurl can block past any limit it is given (Negotiate asks the Kerberos
// KDC synchronously, and krb5 retries for half a minute when the KDC is
// silent). The caller waits for the worker only until the request's
// deadline; a worker still busy then is abandoned, left to end by itself
// with everything it uses, and the next request gets a new one.
class ServiceProtocol
{
public:
    using Limit = std::chrono::milliseconds;
    static constexpr Limit CONNECT_TIMEOUT{3000};
    static constexpr Limit REQUEST_TIMEOUT{4500};
    // Abandoned transfers that may still be running at once; with this many,
    // requests fail at once until one of them ends.
    static constexpr int STUCK_TRANSFER_LIMIT = 3;

    explicit ServiceProtocol(const ServiceEndpoint &endpoint);
    // Never waits for an abandoned transfer.
    ~ServiceProtocol();
    ServiceProtocol(const ServiceProtocol &) = delete;
    ServiceProtocol &operator=(const ServiceProtocol &) = delete;

    // `limit` caps the whole request, from finding the proxy and resolving the
    // name to the status line; it is never more than REQUEST_TIMEOUT.
    [[nodiscard]] RequestOutcome connect_client(const QString &client_id,
                                                Limit limit = REQUEST_TIMEOUT);
    [[nodiscard]] RequestOutcome ping(const QString &client_id, Limit limit = REQUEST_TIMEOUT);
    // Callers may ignore the outcome: a failed disconnect changes nothing for them.
    RequestOutcome disconnect_client(const QString &client_id, Limit limit = REQUEST_TIMEOUT);

    // Abandoned transfers of this link that are still running.
    int stuck_transfers() const { return stuck->load(); }

    // Transfer threads of this process that have not ended yet, abandoned
    // ones and the idle workers of live links included.
    static int running_transfers();

    // `status` for main to return; but once a transfer was abandoned (stuck
    // inside Kerberos, say), the process ends here, without the libraries'
    // exit-time teardown, which would pull their state (krb5's mutexes, for
    // one) from under that thread. Its thread may be running still, or in
    // its thread-exit handlers: nothing tells when it is truly gone.
    static int finish_process(int status);

private:
    struct TransferWorker;
    // How much earlier than the request's deadline libcurl's own limit ends
    // a transfer (at most a quarter of what is left).
    static constexpr Limit TRANSFER_MARGIN{100};

    // The worker for the next transfer, started when there is none.
    TransferWorker *transfer_worker();
    TrustedStore &built_in_store();
    RequestOutcome post_json(const std::string &url, const QString &client_id, Limit limit);
    RequestOutcome perform(const std::string &url, const std::string *json_body, Limit limit);
    std::string url_for(const char *path) const;

    std::string base_url;
    std::string ca_bundle;
    std::string system_bundle; // for an HTTPS proxy's certificate, which the network vouches for
    bool bundles_known = false;
    std::optional<QByteArray> ca_certificates;
    // Parsed from ca_certificates on the first request and kept for the run;
    // each worker uses these same parsed authorities.
    std::unique_ptr<TrustedStore> trusted_store;
    // One worker, with one handle, for the whole run while no transfer gets
    // stuck: the system's store is read once and cached by libcurl.
    // Connections and TLS sessions are still never reused.
    std::shared_ptr<TransferWorker> worker;
    std::thread worker_thread;
    // Shared with the abandoned workers, which count themselves out as they end.
    std::shared_ptr<std::atomic<int>> stuck = std::make_shared<std::atomic<int>>(0);
    ProxyLookup proxies;
};
