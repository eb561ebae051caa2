/*
 * Decides the status of each connect, ping and disconnect request and keeps the time each client
 * ID was last heard from. Connect adds or refreshes an entry, ping only refreshes one, and entries
 * not refreshed within the timeout are swept out by a separate call. One mutex guards the map
 * throughout, and the caller passes in the time, so no clock is read here.
 */
#include "client_registry.h"

#include "https_server.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

const std::string API = "/api/v1/client/";

// The body must be exactly {"client_id": "<id>"}.
std::string id_from_body(const std::string &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    // Bad input becomes an empty string, which is_client_id() rejects, so handle() answers 400.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(QStringLiteral("client_id"));
    if (object.size() != 1 || !id.isString()) {
        return {};
    }
    return id.toString().toStdString();
}

std::string id_from_query(const std::string &query)
{
    const std::string key = "client_id=";
    // The rest of the query is taken as it stands: client_id=a&b=1 gives a&b=1, which matches no
    // connected client.
    return query.compare(0, key.size(), key) == 0 ? query.substr(key.size()) : std::string();
}

} // namespace

ClientRegistry::ClientRegistry(std::chrono::seconds timeout) : ping_timeout(timeout) {}

bool ClientRegistry::is_client_id(const std::string &text)
{
    // Lower case only, with version digit 4 and a variant digit from 8 to b; compiled on the first
    // call and then kept.
    static const QRegularExpression canonical_v4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return canonical_v4.match(QString::fromStdString(text)).hasMatch();
}

ClientRegistry::Answer ClientRegistry::handle(const RecordedRequest &request, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    const size_t before = last_seen.size();
    // Comparing sizes means that connecting a known ID again, or disconnecting an unknown one,
    // gives 200 with count_changed false. It reads the map, so it must run under the lock.
    const auto answer = [&](int status, const std::string &id) {
        return Answer{status, id, last_seen.size() != before};
    };
    if (request.path.compare(0, API.size(), API) != 0) {
        return answer(404, {});
    }
    const std::string action = request.path.substr(API.size());
    if (action == "connect" || action == "disconnect") {
        if (request.method != "POST") {
            return answer(405, {});
        }
        const std::string id = id_from_body(request.body);
        if (!is_client_id(id)) {
            return answer(400, {});
        }
        if (action == "connect") {
            last_seen[id] = now;
        } else {
            last_seen.erase(id);
        }
        return answer(200, id);
    }
    if (action == "ping") {
        if (request.method != "GET") {
            return answer(405, {});
        }
        const std::string id = id_from_query(request.query);
        const auto client = last_seen.find(id);
        if (client == last_seen.end()) {
            // A ping does not register anyone: a dropped client gets 404 until it connects again.
            // The ID is passed back only if well formed.
            return answer(404, is_client_id(id) ? id : std::string());
        }
        client->second = now;
        return answer(200, id);
    }
    return answer(404, {});
}

int ClientRegistry::drop_silent(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    int dropped = 0;
    for (auto client = last_seen.begin(); client != last_seen.end();) {
        // The limit itself counts as silent: with 15 s, a client last seen at 100 s stays at 114 s
        // and goes at 115 s.
        if (now - client->second >= ping_timeout) {
            // erase() returns the next entry; the erased iterator must not be advanced.
            client = last_seen.erase(client);
            ++dropped;
        } else {
            ++client;
        }
    }
    return dropped;
}

size_t ClientRegistry::connected() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return last_seen.size();
}
