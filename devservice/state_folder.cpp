#include "state_folder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

void use_folder(const std::string &folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // mkdir's mode passes through the umask; the keys' folder is private whatever it is.
        if (::chmod(folder.c_str(), 0700) != 0) {
            throw std::runtime_error("cannot set the mode of " + folder + ": " +
                                     std::strerror(errno));
        }
        return;
    }
    if (errno != EEXIST) {
        throw std::runtime_error("cannot create " + folder + ": " + std::strerror(errno));
    }
    // An existing folder is the user's: its mode stays as it is. One that
    // others may write to could have its keys swapped, so it is refused.
    struct stat info
    {
    };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw std::runtime_error(folder + " is not a folder");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error(folder +
                                 " can be written by other users; choose a private folder with "
                                 "--state-dir");
    }
}

} // namespace

ServiceState prepare_state(const std::string &folder)
{
    use_folder(folder);
    ServiceState state;
    state.ca_file = folder + "/ca.pem";
    state.server = {folder + "/server.pem", folder + "/server-key.pem"};
    const std::string ca_key_file = folder + "/ca-key.pem";

    std::unique_ptr<CertificateAuthority> ca;
    const std::string ca_pem = read_file(state.ca_file);
    const std::string ca_key = read_file(ca_key_file);
    if (!ca_pem.empty() && !ca_key.empty()) {
        ca = std::make_unique<CertificateAuthority>(ca_key, ca_pem);
    } else {
        ca = std::make_unique<CertificateAuthority>("Veltrane Development CA");
        if (!write_file(ca_key_file, ca->own().key_pem, true) ||
            !write_file(state.ca_file, ca->own().certificate_pem, false)) {
            throw std::runtime_error("cannot write the development CA to " + folder);
        }
        state.report += "created a development CA: " + state.ca_file + "\n";
    }
    const std::string server_pem = read_file(state.server.certificate_file);
    if (!certificate_valid_for(server_pem, std::chrono::hours(24)) ||
        !certificate_signed_by(server_pem, ca->own().certificate_pem) ||
        read_file(state.server.key_file).empty()) {
        CertificateOptions wanted;
        wanted.valid_until = std::chrono::hours(24 * 365);
        const KeyAndCertificate issued = ca->issue(wanted);
        if (!write_file(state.server.key_file, issued.key_pem, true) ||
            !write_file(state.server.certificate_file, issued.certificate_pem, false)) {
            throw std::runtime_error("cannot write the server certificate to " + folder);
        }
        state.report += "issued a server certificate for localhost, 127.0.0.1 and ::1\n";
    }
    return state;
}
