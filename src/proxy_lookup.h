#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The proxy one request goes through, in the terms libcurl is told.
class ProxyRoute
{
public:
    // A proxy variable is set: libcurl reads the environment itself, as it
    // always has. `environment_proxy` is the value it will use.
    static ProxyRoute from_environment(const std::string &environment_proxy);
    // `proxy_url` is CURLOPT_PROXY's value: a proxy URL, or "" for none at all.
    static ProxyRoute through(const std::string &proxy_url);
    static ProxyRoute failed(const QString &description);

    bool is_from_environment() const { return from_env; }
    bool has_failed() const { return !failure.isEmpty(); }
    const std::string &proxy_url() const { return url; }
    const QString &description() const { return failure; }
    // TLS to the proxy itself, before the service's own TLS inside the tunnel.
    bool is_https() const;
    // `text` with the proxy's password (as written and percent-decoded) masked.
    QString scrubbed(const QString &text) const;

private:
    bool from_env = false;
    std::string url; // the proxy used, from either source; "" for none
    QString failure;
};

// Finds the proxy for a request: the proxy variables that libcurl reads win;
// otherwise libproxy decides (desktop settings, PAC, WPAD, its own sources).
// libproxy runs on one worker thread of its own, started by the first lookup,
// because a PAC download or a WPAD query can stall for far longer than a
// request may take. A lookup waits for it only until the request's deadline.
class ProxyLookup
{
public:
    using Clock = std::chrono::steady_clock;

    ProxyLookup();
    // Never waits for a worker stuck in libproxy: that worker is left to end by itself.
    ~ProxyLookup();
    ProxyLookup(const ProxyLookup &) = delete;
    ProxyLookup &operator=(const ProxyLookup &) = delete;

    ProxyRoute route_for(const std::string &request_url, Clock::time_point deadline);

    // The value of the first proxy variable libcurl reads for https URLs, if any is set.
    static std::optional<std::string> environment_proxy();
    // The first of libproxy's answers that libcurl can speak, as CURLOPT_PROXY's
    // value ("" for direct://), or nothing when none is usable.
    static std::optional<std::string> usable_proxy(const std::vector<std::string> &answers);

private:
    struct Worker;
    std::shared_ptr<Worker> worker;
};
