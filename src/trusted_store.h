#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>
#include <memory>

struct x509_store_st; // OpenSSL's X509_STORE

// Built-in certificate authorities, parsed once; every TLS connection of a
// service link gets a store of its own holding those same parsed
// certificates. libcurl caches only stores read from a file; authorities
// handed over as bytes it would parse again for every connection.
class TrustedStore
{
public:
    // Parses the PEM text now. An empty or unreadable set gives a store that
    // trusts nothing: every request fails with `failure()`.
    explicit TrustedStore(const QByteArray &pem);
    ~TrustedStore();
    TrustedStore(const TrustedStore &) = delete;
    TrustedStore &operator=(const TrustedStore &) = delete;

    // Empty when the store is ready; otherwise why no request may be made.
    const QString &failure() const { return problem; }

    // The same parsed authorities, with transfer state of its own, for
    // transfers on another thread: nothing is parsed again, and the parsed
    // certificates live as long as any store that shares them.
    std::unique_ptr<TrustedStore> share() const;

    // Makes these authorities the only ones a transfer on `curl` trusts:
    // libcurl loads no file or bundle of its own, and its own verification
    // (peer and host name) stays as the caller set it. Call for every transfer,
    // after curl_easy_reset; only when failure() is empty.
    CURLcode install(CURL *curl);

    // Whether transfers go through an HTTPS proxy: every TLS context libcurl
    // makes before the proxy has answered the CONNECT with 2xx is the
    // proxy's (its first connection, or another one after it asked for a
    // password and closed) and is left to libcurl, which verifies the proxy
    // against the system's store. No by default.
    void set_https_proxy(bool through) { https_proxy = through; }

    // Gives one TLS context (an OpenSSL SSL_CTX) a store of its own that
    // holds the built-in authorities and nothing else: what the context
    // already held is dropped. What libcurl adds to a context afterwards
    // stays in that context.
    bool give_to(void *ssl_context) const;

    // How many stores this process has parsed so far (for the tests).
    static int stores_parsed();

private:
    struct StoreDeleter
    {
        void operator()(x509_store_st *owned) const;
    };

    TrustedStore() = default;
    static CURLcode on_ssl_context(CURL *curl, void *ssl_context, void *user_data);
    static bool add_certificates(x509_store_st *from, x509_store_st *to);

    std::shared_ptr<x509_store_st> store; // read only once parsed
    QByteArray anchor;                    // the first built-in authority (PEM), libcurl's CA blob
    QString problem;
    bool https_proxy = false;
};
