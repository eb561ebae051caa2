#include "proxy_lookup.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <proxy.h>
#include <thread>
#include <utility>

namespace {

using Milliseconds = std::chrono::milliseconds;

// How long the destructor lets an idle worker take to end.
constexpr Milliseconds WORKER_CLOSE_LIMIT{200};

bool starts_with(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The password in a proxy URL as written (percent-encoded), or "" when it has none.
// The passwords a proxy value may carry, as libcurl may read it: up to the
// first and up to the last "@" (an unencoded "/", "?" or "#" in a password
// makes libcurl quote the whole value back in its message).
std::vector<std::string> passwords_of(const std::string &proxy_url)
{
    const size_t scheme_end = proxy_url.find("://");
    const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t colon = proxy_url.find(':', start);
    std::vector<std::string> passwords;
    for (const size_t at : {proxy_url.find('@', start), proxy_url.rfind('@')}) {
        if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at) {
            passwords.push_back(proxy_url.substr(colon + 1, at - colon - 1));
        }
    }
    // The longer first, so that a shorter one can't leave part of it behind.
    std::sort(passwords.begin(), passwords.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return passwords;
}

// Factories are never freed: freeing one unloads its PAC runner
// (JavaScriptCore), whose per-thread data is then cleaned up by code that is
// no longer mapped when the worker thread ends. Kept here for the run, in
// the one ProxyLookup a client has.
void keep_for_the_run(pxProxyFactory *factory)
{
    static std::mutex mutex;
    static auto *kept = new std::vector<pxProxyFactory *>(); // reachable until exit
    const std::lock_guard lock(mutex);
    kept->push_back(factory);
}

struct ProxyListDeleter
{
    void operator()(char **proxies) const { px_proxy_factory_free_proxies(proxies); }
};

} // namespace

ProxyRoute ProxyRoute::from_environment(const std::string &environment_proxy)
{
    ProxyRoute route;
    route.from_env = true;
    route.url = environment_proxy;
    return route;
}

ProxyRoute ProxyRoute::through(const std::string &proxy_url)
{
    ProxyRoute route;
    route.url = proxy_url;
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
    return QByteArray::fromStdString(url.substr(0, 8)).toLower() == "https://";
}

QString ProxyRoute::scrubbed(const QString &text) const
{
    QString result = text;
    for (const std::string &written : passwords_of(url)) {
        const QByteArray raw = QByteArray::fromStdString(written);
        for (const QString &secret :
             {QString::fromUtf8(raw), QString::fromUtf8(QByteArray::fromPercentEncoding(raw))}) {
            if (!secret.isEmpty()) {
                result.replace(secret, QStringLiteral("****"));
            }
        }
    }
    return result;
}

// State shared by the lookups and the worker thread; the worker holds it too,
// so that a worker left stuck in libproxy outlives its ProxyLookup safely.
struct ProxyLookup::Worker
{
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    bool busy = false; // a lookup was handed over and has not been answered
    bool has_job = false;
    bool stopping = false;
    bool finished = false;
    std::uint64_t job_id = 0;
    std::string job_url;
    std::uint64_t answered_id = 0;
    std::vector<std::string> answers;

    static void run(const std::shared_ptr<Worker> &self);
};

void ProxyLookup::Worker::run(const std::shared_ptr<Worker> &self)
{
    // Made on the first lookup and kept for the run: it reads the settings
    // once and follows their changes itself.
    pxProxyFactory *factory = nullptr;
    std::unique_lock lock(self->mutex);
    while (true) {
        self->changed.wait(lock, [&] { return self->has_job || self->stopping; });
        if (self->stopping) {
            break;
        }
        self->has_job = false;
        const std::uint64_t id = self->job_id;
        const std::string url = self->job_url;
        lock.unlock();

        if (!factory) {
            factory = px_proxy_factory_new();
        }
        std::vector<std::string> answers;
        if (factory) {
            const std::unique_ptr<char *, ProxyListDeleter> proxies(
                px_proxy_factory_get_proxies(factory, url.c_str()));
            for (char **entry = proxies.get(); entry && *entry; ++entry) {
                answers.emplace_back(*entry);
            }
        }

        lock.lock();
        self->answers = std::move(answers);
        self->answered_id = id;
        self->busy = false;
        self->changed.notify_all();
    }
    if (factory) {
        keep_for_the_run(factory);
    }
    self->finished = true;
    self->changed.notify_all();
}

ProxyLookup::ProxyLookup() : worker(std::make_shared<Worker>()) {}

ProxyLookup::~ProxyLookup()
{
    std::unique_lock lock(worker->mutex);
    if (!worker->thread.joinable()) {
        return;
    }
    worker->stopping = true;
    worker->changed.notify_all();
    const bool closed =
        worker->changed.wait_for(lock, WORKER_CLOSE_LIMIT, [this] { return worker->finished; });
    std::thread thread = std::move(worker->thread);
    lock.unlock();
    if (closed) {
        thread.join();
    } else {
        thread.detach(); // still inside libproxy; it ends with the lookup or the process
    }
}

std::optional<std::string> ProxyLookup::environment_proxy()
{
    // libcurl's own order for an https URL; a set but empty variable counts,
    // as it does for libcurl (it then means "no proxy").
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const char *value = std::getenv(name)) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProxyLookup::usable_proxy(const std::vector<std::string> &answers)
{
    // libproxy names socks proxies without saying who resolves names: the
    // proxy does, so that a client on a managed network needs no DNS of its own.
    static const std::array<std::pair<const char *, const char *>, 8> schemes{{
        {"http://", "http://"},
        {"https://", "https://"},
        {"socks4://", "socks4a://"},
        {"socks4a://", "socks4a://"},
        {"socks5://", "socks5h://"},
        {"socks5h://", "socks5h://"},
        {"socks://", "socks5h://"},
        {"direct://", ""},
    }};
    for (const std::string &answer : answers) {
        for (const auto &[from, to] : schemes) {
            if (starts_with(answer, from)) {
                return to[0] == '\0' ? std::string() : to + answer.substr(std::string(from).size());
            }
        }
    }
    return std::nullopt;
}

ProxyRoute ProxyLookup::route_for(const std::string &request_url, Clock::time_point deadline)
{
    if (const auto environment = environment_proxy()) {
        return ProxyRoute::from_environment(*environment);
    }
    const Clock::time_point start = Clock::now();
    const auto waited = [&start] {
        return std::chrono::duration_cast<Milliseconds>(Clock::now() - start).count();
    };
    std::unique_lock lock(worker->mutex);
    if (worker->busy) {
        // One worker only: an earlier lookup that ran out of time still holds it.
        return ProxyRoute::failed(
            QStringLiteral("Proxy lookup failed: an earlier lookup has not finished"));
    }
    if (!worker->thread.joinable()) {
        worker->thread = std::thread(&Worker::run, worker);
    }
    const std::uint64_t id = ++worker->job_id;
    worker->job_url = request_url;
    worker->has_job = true;
    worker->busy = true;
    worker->changed.notify_all();
    if (!worker->changed.wait_until(lock, deadline, [&] { return worker->answered_id == id; })) {
        return ProxyRoute::failed(
            QStringLiteral("Proxy lookup timed out after %1 ms").arg(waited()));
    }
    const std::vector<std::string> answers = std::move(worker->answers);
    lock.unlock();

    if (answers.empty()) {
        return ProxyRoute::failed(QStringLiteral("Proxy lookup failed: libproxy gave no answer"));
    }
    if (const auto proxy = usable_proxy(answers)) {
        return ProxyRoute::through(*proxy);
    }
    // Named by scheme only: the entries may carry credentials.
    QStringList schemes;
    for (const std::string &answer : answers) {
        schemes << QString::fromStdString(answer.substr(0, answer.find(':')));
    }
    return ProxyRoute::failed(QStringLiteral("Proxy lookup found no proxy the client can use (%1)")
                                  .arg(schemes.join(QStringLiteral(", "))));
}
