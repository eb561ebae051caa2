#include "trusted_store.h"

#include <atomic>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>

namespace {

std::atomic<int> parsed_stores{0};

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};

struct InfoStackDeleter
{
    void operator()(STACK_OF(X509_INFO) * items) const
    {
        sk_X509_INFO_pop_free(items, X509_INFO_free);
    }
};

// OpenSSL's reason for the last failure, for a one-line description.
QString openssl_reason()
{
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return QString::fromUtf8(reason ? reason : "unknown error");
}

// The store is an OpenSSL object handed into libcurl's TLS contexts, so libcurl
// must run on OpenSSL, and on the same major version as this program.
QString tls_backend_problem()
{
    static const QString problem = [] {
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        const char *backend = info && info->ssl_version ? info->ssl_version : "no TLS library";
        const std::string wanted = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + '.';
        if (std::strncmp(backend, wanted.c_str(), wanted.size()) == 0) {
            return QString();
        }
        return QStringLiteral("libcurl runs on %1, not on OpenSSL %2, so the built-in "
                              "certificate authorities can't be used")
            .arg(QString::fromUtf8(backend))
            .arg(OPENSSL_version_major());
    }();
    return problem;
}

// The first certificate of `items`, as PEM text of its own; empty when it
// can't be written.
QByteArray first_certificate_pem(const STACK_OF(X509_INFO) * items)
{
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        X509 *certificate = sk_X509_INFO_value(items, i)->x509;
        if (!certificate) {
            continue;
        }
        const std::unique_ptr<BIO, BioDeleter> output(BIO_new(BIO_s_mem()));
        char *text = nullptr;
        if (!output || PEM_write_bio_X509(output.get(), certificate) != 1) {
            return {};
        }
        const long length = BIO_get_mem_data(output.get(), &text);
        return length > 0 && text ? QByteArray(text, static_cast<int>(length)) : QByteArray();
    }
    return {};
}

} // namespace

void TrustedStore::StoreDeleter::operator()(X509_STORE *owned) const
{
    X509_STORE_free(owned);
}

TrustedStore::TrustedStore(const QByteArray &pem) : problem(tls_backend_problem())
{
    if (!problem.isEmpty()) {
        return;
    }
    // Nothing built in means nothing trusted, never the system's store.
    if (pem.isEmpty()) {
        problem = QStringLiteral("no certificate authority is built in, so none is trusted");
        return;
    }
    ++parsed_stores;
    ERR_clear_error();
    // An int in Qt 5, a qsizetype in Qt 6; BIO wants an int.
    const qsizetype size = pem.size();
    const std::unique_ptr<BIO, BioDeleter> input(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(size)));
    const std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> items(
        input ? PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr) : nullptr);
    std::unique_ptr<X509_STORE, StoreDeleter> parsed(X509_STORE_new());
    if (!items || !parsed) {
        problem = QStringLiteral("the built-in certificate authorities can't be read: ") +
                  openssl_reason();
        return;
    }
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509 *certificate = sk_X509_INFO_value(items.get(), i)->x509;
        if (certificate && X509_STORE_add_cert(parsed.get(), certificate) != 1) {
            problem = QStringLiteral("a built-in certificate authority can't be used: ") +
                      openssl_reason();
            return;
        }
        added += certificate ? 1 : 0;
    }
    if (added == 0) {
        problem = QStringLiteral("the built-in data holds no certificate authority, so none is "
                                 "trusted");
        return;
    }
    anchor = first_certificate_pem(items.get());
    if (anchor.isEmpty()) {
        problem =
            QStringLiteral("a built-in certificate authority can't be used: ") + openssl_reason();
        return;
    }
    // The flags libcurl gives a store it loads itself: an intermediate
    // authority that is built in is trusted as it would be from a file.
    X509_STORE_set_flags(parsed.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    store = std::move(parsed);
}

TrustedStore::~TrustedStore() = default;

std::unique_ptr<TrustedStore> TrustedStore::share() const
{
    std::unique_ptr<TrustedStore> shared(new TrustedStore());
    shared->store = store;
    shared->anchor = anchor;
    shared->problem = problem;
    return shared;
}

int TrustedStore::stores_parsed()
{
    return parsed_stores.load();
}

CURLcode TrustedStore::install(CURL *curl)
{
    if (!store) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl, option, value);
        }
    };
    // No file, folder or bundle of libcurl's own: the store that
    // on_ssl_context gives is all there is. A null CAINFO is not enough:
    // since libcurl 8.21 it means "libcurl's default bundle" (the system's
    // file, loaded into the context before on_ssl_context runs, and a
    // failed transfer when that file is missing). A CA blob is what makes
    // libcurl skip the file; it is one built-in authority, already trusted,
    // so that libcurl parses little for every connection and trusts
    // nothing more in any release.
    set(CURLOPT_CAINFO, static_cast<const char *>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    curl_blob blob{const_cast<char *>(anchor.constData()), static_cast<size_t>(anchor.size()),
                   CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_SSL_CTX_FUNCTION, &TrustedStore::on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void *>(this));
    return result;
}

CURLcode TrustedStore::on_ssl_context(CURL *curl, void *ssl_context, void *user_data)
{
    auto *self = static_cast<TrustedStore *>(user_data);
    // Counting contexts is not enough: a proxy that answers 407 and closes
    // gets a second connection, and a context of its own, before the tunnel.
    // Unknown means the service's: the built-in store fails closed.
    long connect_status = 0;
    if (self->https_proxy &&
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status) == CURLE_OK &&
        connect_status / 100 != 2) {
        return CURLE_OK; // an HTTPS proxy's: libcurl gives it the system's store
    }
    return self->give_to(ssl_context) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

bool TrustedStore::give_to(void *ssl_context) const
{
    auto *context = static_cast<SSL_CTX *>(ssl_context);
    if (!store || !context) {
        return false;
    }
    // A store of the context's own, never the parsed one: older libcurl
    // loads its authorities into the context's store after this call, and
    // a shared store would carry them to every later connection. The
    // certificates themselves are shared, parsed once. What the context
    // held is dropped: libcurl filled it from its own settings, which may
    // be the system's bundle (libcurl 8.21 and later, for a null CAINFO).
    std::unique_ptr<X509_STORE, StoreDeleter> own(X509_STORE_new());
    if (!own || !add_certificates(store.get(), own.get())) {
        return false;
    }
    X509_STORE_set_flags(own.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(context, own.release()); // the context owns it now
    return true;
}

bool TrustedStore::add_certificates(X509_STORE *from, X509_STORE *to)
{
    if (!from) {
        return true;
    }
    STACK_OF(X509) *certificates = X509_STORE_get1_all_certs(from);
    if (!certificates) {
        return false;
    }
    bool added = true;
    for (int i = 0; i < sk_X509_num(certificates) && added; ++i) {
        added = X509_STORE_add_cert(to, sk_X509_value(certificates, i)) == 1;
    }
    sk_X509_pop_free(certificates, X509_free);
    return added;
}
