#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The proxy auto-config script that the desktop's settings name (or WPAD's
// http://wpad/wpad.dat), fetched by the client itself with libcurl. The
// client never parses or runs the bytes; it hands them on as they came.
//
// Over http, https (verified against the system's store) or file only;
// never through a proxy, with no cookies and no credentials; at most
// SIZE_LIMIT bytes; within the caller's deadline. A redirect may lead to
// https only, so a script fetched over https never comes from plain http or
// a file.
//
// One script is kept: while the same URL is asked for, for `refresh_after`,
// so that a long run sees an administrator's new script. A failure is never
// kept, and a failed fetch replaces the script it was to refresh, as a
// browser does when a refetch of its PAC script fails: the next call fetches
// again.
//
// Not for concurrent use: one cache per proxy lookup, used from one thread
// at a time.
class PacScriptCache
{
public:
    using Clock = std::chrono::steady_clock;

    struct Script
    {
        std::string bytes;
        std::string failure; // one line, "" on success; a password in the URL is masked
        // libcurl's CURLcode when the transfer failed in libcurl, else 0.
        int transfer_error = 0;

        bool ok() const { return failure.empty(); }
    };

    static constexpr std::size_t SIZE_LIMIT = std::size_t{1024} * 1024;
    // Long enough that the script's server sees a handful of requests an
    // hour from each client, short enough that a change reaches a running
    // client within a working session.
    static constexpr std::chrono::minutes REFRESH_AFTER{10};
    // Redirects followed, each to https only.
    static constexpr long REDIRECT_LIMIT = 5;

    // ca_file_for_https: a PEM file whose authorities alone vouch for an https
    // script's server; "" for libcurl's default (the system's store).
    explicit PacScriptCache(std::string ca_file_for_https = {},
                            Clock::duration refresh_after = REFRESH_AFTER);

    // The script at `url`, fetched within `deadline` unless kept.
    Script get(const std::string &url, Clock::time_point deadline);
    // The settings changed: the next call fetches again, whatever the URL.
    void forget();

private:
    Script fetch(const std::string &url, Clock::time_point deadline) const;

    std::string ca_file;
    Clock::duration refresh_interval;

    bool has_script = false;
    std::string script_url;
    Script script;
    Clock::time_point fetched_at;
};
