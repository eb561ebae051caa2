#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The proxy one request goes through, in the terms libcurl is told: the
// client always hands libcurl both values, so libcurl never reads the proxy
// variables itself and can't come to another answer than the client's.
class ProxyRoute
{
public:
    // `variable` (https_proxy, ...) named the proxy `proxy_url`.
    static ProxyRoute from_variable(const std::string &variable, const std::string &proxy_url,
                                    const std::string &no_proxy);
    // The proxy lookup's answer: a proxy URL, or "" for none at all.
    static ProxyRoute through(const std::string &proxy_url, const std::string &no_proxy = {});
    static ProxyRoute failed(const QString &description);

    bool is_from_environment() const { return !source.empty(); }
    // The proxy variable that named the proxy; "" when the lookup did.
    const std::string &variable() const { return source; }
    bool has_failed() const { return !failure.isEmpty(); }
    // CURLOPT_PROXY's value: a proxy URL, or "" for none.
    const std::string &proxy_url() const { return url; }
    // CURLOPT_NOPROXY's value: the hosts reached directly, "" for none.
    const std::string &no_proxy() const { return no_proxy_hosts; }
    const QString &description() const { return failure; }
    // TLS to the proxy itself, before the service's own TLS inside the tunnel.
    bool is_https() const;
    // `message` (libcurl's bytes) with the proxy's password replaced by "****"
    // wherever the message quotes the proxy URL, whole or cut short at
    // libcurl's message length; every other byte stays as it is.
    std::string scrubbed(const std::string &message) const;

    // `proxy_url` with its password replaced by "****".
    static std::string masked(const std::string &proxy_url);
    // Where the password of `proxy_url` lies as a person reads it: from the
    // first ":" after the scheme up to the last "@". Empty when it has none.
    struct Span
    {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    static Span password_span(const std::string &proxy_url);
    // Whether libcurl reads the user name and password of `proxy_url` as
    // written. An unencoded "/", "?", "#" or "@" in either ends libcurl's
    // reading early: libcurl would then refuse the URL, or take part of them
    // for the proxy's host or port, go there, and name it in its messages.
    static bool read_as_written(const std::string &proxy_url);

private:
    std::string source;
    std::string url;
    std::string no_proxy_hosts;
    QString failure;
};

class PacEvaluatorClient;
class PacScriptCache;

// Finds the proxy for a request: the proxy variables that libcurl reads win;
// otherwise the desktop's settings decide (proxy_settings.h): none, a proxy
// of their own, or a PAC script (from its URL, or WPAD's), which the client
// fetches (PacScriptCache) and a process of its own runs (PacEvaluatorClient),
// started by the first lookup that needs it: a script can run for far longer
// than a request may take, and only a process can be stopped in the middle of
// one. The download, the script and its name lookups all end by the
// request's deadline.
class ProxyLookup
{
public:
    using Clock = std::chrono::steady_clock;
    // One environment variable's value, or nothing when it is unset.
    using Environment = std::function<std::optional<std::string>(const char *name)>;

    // The proxy variables as libcurl reads them for an https URL.
    struct Variables
    {
        std::string proxy_variable; // the one that names the proxy; "" when none does
        std::string proxy;          // its value
        std::string no_proxy;       // no_proxy's value, or NO_PROXY's; "" when neither
    };

    // With the evaluator installed beside the client (PacEvaluatorClient::installed_path).
    ProxyLookup();
    // With the PAC evaluator at `evaluator_path`.
    explicit ProxyLookup(const std::string &evaluator_path);
    // Kills the evaluator, if one runs: it never outlives the lookup.
    ~ProxyLookup();
    ProxyLookup(const ProxyLookup &) = delete;
    ProxyLookup &operator=(const ProxyLookup &) = delete;

    ProxyRoute route_for(const std::string &request_url, Clock::time_point deadline);
    // The PAC evaluator's process id while one runs, else 0.
    long helper_process() const;

    // The process's own environment.
    static std::optional<std::string> process_environment(const char *name);
    // libcurl's order for an https URL: https_proxy, HTTPS_PROXY, all_proxy,
    // ALL_PROXY, then no_proxy, NO_PROXY; an empty value counts as unset.
    static Variables read_variables(const Environment &environment);
    // The route the variables give, or nothing when none names a proxy.
    static std::optional<ProxyRoute> route_from_variables(const Variables &variables);
    // The route the lookup's answers give ("http://h:p", "socks5://h:p",
    // "direct://" ...), with the no_proxy value to apply.
    static ProxyRoute route_from_answers(const std::vector<std::string> &answers,
                                         const std::string &no_proxy);
    // The first of the answers that libcurl can speak, as CURLOPT_PROXY's
    // value ("" for direct://), or nothing when none is usable.
    static std::optional<std::string> usable_proxy(const std::vector<std::string> &answers);
    // The answers a PAC script's result names ("PROXY h:p; SOCKS5 h:p; DIRECT"),
    // in its order, as route_from_answers takes them: "http://h:p",
    // "https://h:p", "socks://h:p", "socks4://h:p", "socks5://h:p",
    // "direct://". Keywords in any case; entries that are blank or can't be
    // read are skipped.
    static std::vector<std::string> answers_from_pac(const std::string &pac_result);
    // `answers` with `user` and `password` (percent-encoded) given to every
    // http and https proxy among them; the others as they were. Nothing is
    // added when `user` is empty.
    static std::vector<std::string> with_credentials(std::vector<std::string> answers,
                                                     const std::string &user,
                                                     const std::string &password);

private:
    std::unique_ptr<PacEvaluatorClient> evaluator;
    std::unique_ptr<PacScriptCache> scripts;
    std::string settings_stamp; // the settings of the last request, but the password
};
