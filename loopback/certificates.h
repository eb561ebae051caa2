#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Certificates made on the fly for the test and development services, so no
// private key ever lives in the repository.
struct KeyAndCertificate
{
    std::string key_pem;
    std::string certificate_pem;
};

struct CertificateOptions
{
    std::vector<std::string> hosts{"localhost", "127.0.0.1", "::1"}; // DNS names or IP addresses
    std::chrono::hours valid_from{-1};                               // relative to now
    std::chrono::hours valid_until{24 * 30};
    // For certificates that tests need wrong: the basic constraints, key
    // usage and extended key usage in OpenSSL's configuration syntax instead
    // of the usual ones for the kind of certificate; "" leaves the extension out.
    std::optional<std::string> basic_constraints;
    std::optional<std::string> key_usage;
    std::optional<std::string> extended_key_usage;
    std::string key_curve{"P-256"}; // the elliptic curve of the certificate's key
};

class CertificateAuthority
{
public:
    explicit CertificateAuthority(const std::string &common_name);
    // With the validity and extensions of `wanted` (its hosts are not used).
    CertificateAuthority(const std::string &common_name, const CertificateOptions &wanted);
    // Loads a CA written earlier by write_to(); throws when it can't.
    CertificateAuthority(const std::string &key_pem, const std::string &certificate_pem);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority &) = delete;
    CertificateAuthority &operator=(const CertificateAuthority &) = delete;

    const KeyAndCertificate &own() const { return self; }
    // A server certificate signed by this authority.
    KeyAndCertificate issue(const CertificateOptions &wanted) const;

    // A server certificate that signs itself.
    static KeyAndCertificate self_signed(const CertificateOptions &wanted);

private:
    struct Keys;
    std::unique_ptr<Keys> keys;
    KeyAndCertificate self;
};

// Creates or truncates `path`; refuses to write through a symbolic link.
bool write_file(const std::string &path, const std::string &content, bool owner_only);
// Whether the PEM certificate was issued and signed by the PEM authority.
bool certificate_signed_by(const std::string &certificate_pem, const std::string &issuer_pem);
// Whether the PEM private key is the one whose public half the PEM certificate carries.
bool key_matches_certificate(const std::string &key_pem, const std::string &certificate_pem);
// Whether the PEM certificate parses and stays valid for at least `margin` from now.
bool certificate_valid_for(const std::string &certificate_pem, std::chrono::hours margin);
// Why the PEM certificate can't be the authority that signs server
// certificates now, as a phrase after its file's name ("is not ..."); ""
// when it can: basic constraints CA:TRUE, keyCertSign if its key usage is
// restricted, and valid at this moment.
std::string authority_problem(const std::string &certificate_pem);

// A throwaway CA and server certificates, written to a private temporary folder
// that is removed, with whatever else was put there, on destruction.
class TemporaryPki
{
public:
    struct ServerFiles
    {
        std::string certificate_file;
        std::string key_file;
    };

    TemporaryPki();
    ~TemporaryPki();
    TemporaryPki(const TemporaryPki &) = delete;
    TemporaryPki &operator=(const TemporaryPki &) = delete;

    const std::string &ca_file() const { return ca_path; }
    const std::string &folder() const { return root; }
    const CertificateAuthority &authority() const { return ca; }
    // localhost, 127.0.0.1 and ::1, signed by the throwaway CA.
    const ServerFiles &loopback() const { return loopback_files; }
    // Writes another server key and certificate under `name`.
    ServerFiles add(const std::string &name, const KeyAndCertificate &pair) const;

private:
    std::string root;
    CertificateAuthority ca;
    std::string ca_path;
    ServerFiles loopback_files;
};
