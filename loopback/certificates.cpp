/*
 * Generates, loads, stores and examines X.509 certificates with OpenSSL. Certificates made here
 * come from one builder, which a CA uses to sign itself, an issued server certificate to be signed
 * by that CA, and a self-signed server certificate to sign with its own key; the results leave as
 * PEM text. A temporary PKI puts such text into a private folder that lasts as long as the object,
 * so its CA must exist before a server pair can be issued and written. Generating, loading and
 * storing in the PKI throw on failure, while the separate checks take PEM text and answer with a
 * bool or a sentence fragment that names the first problem.
 */
#include "certificates.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Deleters let unique_ptr own OpenSSL handles, so a throw from check() halfway through still frees
// them.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct ExtensionFree
{
    void operator()(X509_EXTENSION *ext) const { X509_EXTENSION_free(ext); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns a failed step into an exception; the text in what is the only hint of which step it was.
void check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(std::string("certificate generation failed: ") + what);
    }
}

// The curve goes to OpenSSL by name, such as "P-256"; a name it doesn't know gives no key and
// throws.
Pkey new_key(const std::string &curve)
{
    Pkey key(EVP_EC_gen(curve.c_str()));
    check(key != nullptr, "key");
    return key;
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating NUL and goes when the
    // BIO is freed, hence the copy by length.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string key_pem(EVP_PKEY *key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted; whoever stores
    // this text must restrict access to it.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return bio_text(bio.get());
}

std::string cert_pem(X509 *cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

// The value is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE". The
// context gives OpenSSL the two certificates from which it derives key identifiers.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still owns and frees its own; -1 appends, which keeps the
    // order of the calls.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

bool is_ip_address(const std::string &host)
{
    return host.find_first_not_of("0123456789.") == std::string::npos ||
           host.find(':') != std::string::npos;
}

// issuer == nullptr makes a self-signed certificate.
Cert make_certificate(EVP_PKEY *key, const std::string &common_name, X509 *issuer,
                      EVP_PKEY *issuer_key, bool is_ca, const CertificateOptions &wanted)
{
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // A serial must be positive. With the top bit cleared the number stays below 2^127 and fits in
    // 16 bytes of DER without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM *serial_bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get()));
    BN_free(serial_bn);
    // Both ends of the validity are offsets in seconds from now, so a negative valid_from starts
    // it in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                    static_cast<long>(std::chrono::seconds(wanted.valid_from).count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                    static_cast<long>(std::chrono::seconds(wanted.valid_until).count()));
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                               0);
    // A self-signed certificate is its own signer: its issuer name is copied from the subject,
    // which therefore has to be filled in first.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    // The order matters. "hash" digests the public key set above, and the authority identifier
    // copies the signer's subject identifier, which in a self-signed certificate is the one added
    // just before.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    const std::string constraints =
        wanted.basic_constraints.value_or(is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    const std::string usage = wanted.key_usage.value_or(is_ca ? "critical,keyCertSign,cRLSign"
                                                              : "critical,digitalSignature");
    // An unset option takes the default for a CA or a server, while an option set to an empty
    // string leaves the extension out altogether.
    if (!constraints.empty()) {
        add_extension(cert.get(), signer, NID_basic_constraints, constraints);
    }
    if (!usage.empty()) {
        add_extension(cert.get(), signer, NID_key_usage, usage);
    }
    const std::string extended = wanted.extended_key_usage.value_or(is_ca ? "" : "serverAuth");
    if (!extended.empty()) {
        add_extension(cert.get(), signer, NID_ext_key_usage, extended);
    }
    if (!is_ca) {
        std::string names;
        for (const std::string &host : wanted.hosts) {
            names += (names.empty() ? "" : ",") +
                     std::string(is_ip_address(host) ? "IP:" : "DNS:") + host;
        }
        if (!names.empty()) {
            add_extension(cert.get(), signer, NID_subject_alt_name, names);
        }
    }
    // Signing comes last because the signature covers all the fields and extensions above; a later
    // change would invalidate it. X509_sign returns the signature's length, hence the test for
    // more than zero.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

} // namespace

// The authority's pair in parsed form, which issue() signs with; self holds the same pair as PEM
// text.
struct CertificateAuthority::Keys
{
    Pkey key;
    Cert cert;
};

namespace {

CertificateOptions ten_years()
{
    CertificateOptions wanted;
    // 24 * 3650 is 87,600 hours, or 315,360,000 seconds: ten years without leap days.
    wanted.valid_until = std::chrono::hours(24 * 3650);
    return wanted;
}

} // namespace

CertificateAuthority::CertificateAuthority(const std::string &common_name)
    : CertificateAuthority(common_name, ten_years())
{
}

// Passes no issuer and no issuer key, so the new certificate names itself as issuer and is signed
// with its own key.
CertificateAuthority::CertificateAuthority(const std::string &common_name,
                                           const CertificateOptions &wanted)
    : keys(new Keys)
{
    keys->key = new_key(wanted.key_curve);
    keys->cert = make_certificate(keys->key.get(), common_name, nullptr, nullptr, true, wanted);
    self = {key_pem(keys->key.get()), cert_pem(keys->cert.get())};
}

// Restores an authority from PEM text. The BIOs read the strings in place without copying, and
// self keeps the text exactly as given.
CertificateAuthority::CertificateAuthority(const std::string &key_text,
                                           const std::string &certificate_text)
    : keys(new Keys)
{
    Bio key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
    keys->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    Bio cert_bio(
        BIO_new_mem_buf(certificate_text.data(), static_cast<int>(certificate_text.size())));
    keys->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    // Text that can't be read leaves a null pointer, caught here before the comparison. A key that
    // doesn't belong to the certificate is refused as well, since nothing signed with it would
    // verify against that certificate.
    check(keys->key && keys->cert && X509_check_private_key(keys->cert.get(), keys->key.get()) == 1,
          "loading the authority");
    self = {key_text, certificate_text};
}

CertificateAuthority::~CertificateAuthority() = default;

// Each call makes a fresh key. The first host also serves as the common name, or "server" when
// there are none.
KeyAndCertificate CertificateAuthority::issue(const CertificateOptions &wanted) const
{
    Pkey key = new_key(wanted.key_curve);
    const std::string name = wanted.hosts.empty() ? "server" : wanted.hosts.front();
    Cert cert = make_certificate(key.get(), name, keys->cert.get(), keys->key.get(), false, wanted);
    return {key_pem(key.get()), cert_pem(cert.get())};
}

// Unlike issue(), uses nothing of the authority: the certificate is signed with its own key and,
// by default, marked CA:FALSE.
KeyAndCertificate CertificateAuthority::self_signed(const CertificateOptions &wanted)
{
    Pkey key = new_key(wanted.key_curve);
    const std::string name = wanted.hosts.empty() ? "server" : wanted.hosts.front();
    Cert cert = make_certificate(key.get(), name, nullptr, nullptr, false, wanted);
    return {key_pem(key.get()), cert_pem(cert.get())};
}

// Replaces the file's content and returns true only if every byte was written and the close
// succeeded; a failure can leave a partial file. O_NOFOLLOW makes the open fail when the last part
// of the path is a symbolic link.
bool write_file(const std::string &path, const std::string &content, bool owner_only)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          owner_only ? 0600 : 0644);
    if (fd < 0) {
        return false;
    }
    // A file that existed before keeps its mode unless we tighten it.
    bool ok = !owner_only || ::fchmod(fd, 0600) == 0;
    size_t written = 0;
    // One write may take only part of the data: if 1000 of 3000 bytes go out, the next round
    // starts at offset 1000. Empty content skips the loop and leaves an empty file.
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        ok = n > 0;
        written += ok ? static_cast<size_t>(n) : 0;
    }
    // The close stands first in the condition so that the descriptor is released even when ok is
    // already false.
    return ::close(fd) == 0 && ok;
}

namespace {

std::string make_private_folder()
{
    std::string pattern = "/tmp/veltrane-pki-XXXXXX";
    // mkdtemp replaces the X's in the string itself and creates the folder for its owner alone, so
    // pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

} // namespace

TemporaryPki::TemporaryPki() : root(make_private_folder()), ca("Veltrane Loopback CA")
{
    ca_path = root + "/ca.pem";
    check(write_file(ca_path, ca.own().certificate_pem, false), "writing the CA");
    loopback_files = add("loopback", ca.issue(CertificateOptions{}));
}

TemporaryPki::~TemporaryPki()
{
    // Everything in the folder goes, whoever wrote it there.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The name becomes part of both file names: "loopback" gives loopback-cert.pem and
// loopback-key.pem, and using a name again overwrites its pair. Only the key is limited to its
// owner.
TemporaryPki::ServerFiles TemporaryPki::add(const std::string &name,
                                            const KeyAndCertificate &pair) const
{
    ServerFiles files{root + "/" + name + "-cert.pem", root + "/" + name + "-key.pem"};
    check(write_file(files.key_file, pair.key_pem, true) &&
              write_file(files.certificate_file, pair.certificate_pem, false),
          "writing a server certificate");
    return files;
}

namespace {

// Reads the first certificate in the text and returns null when there is none, so callers must
// test the result.
Cert parse_certificate(const std::string &pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace

bool certificate_signed_by(const std::string &certificate_pem, const std::string &issuer_pem)
{
    const Cert cert = parse_certificate(certificate_pem);
    const Cert issuer = parse_certificate(issuer_pem);
    if (!cert || !issuer) {
        return false;
    }
    EVP_PKEY *issuer_key = X509_get0_pubkey(issuer.get());
    // Both tests are needed: X509_check_issued compares names and identifiers without touching the
    // signature, and X509_verify proves that the issuer's key made it. Dates play no part.
    const bool ok = issuer_key && X509_check_issued(issuer.get(), cert.get()) == X509_V_OK &&
                    X509_verify(cert.get(), issuer_key) == 1;
    // Failed checks leave entries in OpenSSL's per-thread error queue, where later TLS calls could
    // take them for their own.
    ERR_clear_error();
    return ok;
}

bool key_matches_certificate(const std::string &key_pem, const std::string &certificate_pem)
{
    const Cert cert = parse_certificate(certificate_pem);
    Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    const Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

// True if the certificate is valid now and still will be after the margin: with 24 hours, one that
// ends in 10 hours gives false.
bool certificate_valid_for(const std::string &certificate_pem, std::chrono::hours margin)
{
    const Cert cert = parse_certificate(certificate_pem);
    if (!cert) {
        return false;
    }
    const time_t now = time(nullptr);
    time_t later = now + static_cast<time_t>(std::chrono::seconds(margin).count());
    // X509_cmp_time returns 0 for a time it can't read, which fails both strict comparisons, so
    // such a certificate counts as not valid.
    return X509_cmp_time(X509_get0_notBefore(cert.get()), const_cast<time_t *>(&now)) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert.get()), &later) > 0;
}

namespace {

// "2026-12-15 23:48 UTC"; "?" when OpenSSL can't read the time.
std::string utc_text(const ASN1_TIME *time)
{
    tm parts{};
    char text[32];
    if (ASN1_TIME_to_tm(time, &parts) != 1 ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0) {
        return "?";
    }
    return text;
}

// The strength a TLS client of this system asks of every key in a chain: that
// of OpenSSL's default security level (levels 1-5: 80, 112, 128, 192, 256 bits).
int client_security_bits()
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    static constexpr int BITS[] = {0, 80, 112, 128, 192, 256};
    // Without a context, level 2 is assumed, which asks for 112 bits. The clamp keeps the index
    // within the table.
    const int level = context ? SSL_CTX_get_security_level(context.get()) : 2;
    return BITS[std::clamp(level, 0, 5)];
}

} // namespace

// Returns an empty string for a usable authority, otherwise a phrase meant to follow a subject,
// such as "expired on ...". The first failing test decides, so lasting defects are reported ahead
// of dates.
std::string authority_problem(const std::string &certificate_pem)
{
    const Cert cert = parse_certificate(certificate_pem);
    if (!cert) {
        ERR_clear_error();
        return "is not a PEM certificate";
    }
    const uint32_t flags = X509_get_extension_flags(cert.get());
    std::string problem;
    // Comes first because the flags tested below are derived from the same extensions and mean
    // little if those can't be parsed.
    if ((flags & EXFLAG_INVALID) != 0) {
        problem = "has extensions that can't be read";
    } else if ((flags & EXFLAG_CA) == 0) {
        // A server's or a person's certificate: what it signs, nothing verifies.
        problem = "is not a certificate authority (its basic constraints do not say CA:TRUE)";
    } else if ((flags & EXFLAG_KUSAGE) != 0 &&
               (X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN) == 0) {
        // Reached only if a key usage is present; without that extension X.509 sets no limit on
        // what the key may do.
        problem = "may not sign certificates (its key usage lacks keyCertSign)";
    } else if (X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 1) != 1) {
        // A TLS client checks the purposes of every certificate in the chain.
        problem = "may not vouch for servers (its extended key usage lacks serverAuth)";
    } else if (const int bits = EVP_PKEY_get_security_bits(X509_get0_pubkey(cert.get()));
               bits < client_security_bits()) {
        // A 1024-bit RSA key has 80 bits of security, so at level 2 the text says 80 bits and a
        // need of 112.
        problem = "has a key too weak for TLS clients here (" + std::to_string(bits) +
                  " bits of security; they need " + std::to_string(client_security_bits()) + ")";
    } else if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
        // The comparison gives 0 for an unreadable end date, which also lands here and is shown as
        // "?".
        problem = "expired on " + utc_text(X509_get0_notAfter(cert.get()));
    } else if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) {
        problem = "is not valid before " + utc_text(X509_get0_notBefore(cert.get()));
    }
    ERR_clear_error();
    return problem;
}
