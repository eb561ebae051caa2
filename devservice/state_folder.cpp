#include "state_folder.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Far more than any key or certificate the service writes.
constexpr size_t MAX_STATE_FILE = size_t{64} * 1024;

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The state folder, opened once and checked: every file is then read and
// written relative to it, so no later change to the path can redirect them.
class StateFolder
{
public:
    explicit StateFolder(std::string folder_path) : path(std::move(folder_path))
    {
        const bool created = ::mkdir(path.c_str(), 0700) == 0;
        if (!created && errno != EEXIST) {
            throw failure("cannot create " + path);
        }
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // Perhaps a link (O_DIRECTORY makes that ENOTDIR): its owner can
            // point it at any folder, so only the user's own link is followed.
            check_link_owner();
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) {
            throw errno == ENOTDIR ? std::runtime_error(path + " is not a folder")
                                   : failure("cannot open " + path);
        }
        try {
            check(created);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ~StateFolder() { ::close(fd); }
    StateFolder(const StateFolder &) = delete;
    StateFolder &operator=(const StateFolder &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }

    // The file's text; empty when it is missing, unreadable, too large, or
    // anything but a regular file (a symbolic link is not followed).
    std::string read(const std::string &name) const
    {
        // O_NONBLOCK: a FIFO put in place of a file must not hang the start.
        const int file_fd =
            ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file_fd < 0) {
            return {};
        }
        std::string text;
        struct stat info
        {
        };
        if (::fstat(file_fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= MAX_STATE_FILE) {
            std::array<char, 4096> buffer{};
            ssize_t n = 0;
            while (text.size() <= MAX_STATE_FILE &&
                   (n = ::read(file_fd, buffer.data(), buffer.size())) > 0) {
                text.append(buffer.data(), static_cast<size_t>(n));
            }
            if (n < 0 || text.size() > MAX_STATE_FILE) {
                text.clear(); // read in part, or grown since fstat: not to be trusted
            }
        }
        ::close(file_fd);
        return text;
    }

    // Puts a new key and its certificate in place. Both are written in full
    // first; the old certificate goes before the key is renamed into place,
    // so an interruption leaves either the old pair, or a key without a
    // certificate (which the next start reissues), never a mismatched pair.
    void replace_pair(const std::string &key_name, const std::string &key_pem,
                      const std::string &certificate_name, const std::string &certificate_pem) const
    {
        const std::string key_temporary = key_name + ".new";
        const std::string certificate_temporary = certificate_name + ".new";
        write_new(key_temporary, key_pem, 0600);
        write_new(certificate_temporary, certificate_pem, 0644);
        if (::unlinkat(fd, certificate_name.c_str(), 0) != 0 && errno != ENOENT) {
            throw failure("cannot replace " + file(certificate_name));
        }
        // rename never follows a link that stands at the destination: it replaces it.
        if (::renameat(fd, key_temporary.c_str(), fd, key_name.c_str()) != 0) {
            throw failure("cannot replace " + file(key_name));
        }
        if (::renameat(fd, certificate_temporary.c_str(), fd, certificate_name.c_str()) != 0) {
            throw failure("cannot replace " + file(certificate_name));
        }
        ::fsync(fd); // the renames themselves survive a crash
    }

private:
    void check_link_owner() const
    {
        struct stat info
        {
        };
        if (::lstat(path.c_str(), &info) != 0) {
            throw failure("cannot read " + path);
        }
        if (S_ISLNK(info.st_mode) && info.st_uid != ::geteuid()) {
            throw std::runtime_error(path + " is a link that another user owns; choose a folder of "
                                            "your own with --state-dir");
        }
    }

    void check(bool created) const
    {
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0) {
            throw failure("cannot read the mode of " + path);
        }
        // Whoever owns the folder can swap its keys and CA; only the user may.
        if (info.st_uid != ::geteuid()) {
            throw std::runtime_error(path +
                                     " is owned by another user; choose a folder of your own "
                                     "with --state-dir");
        }
        if (created) {
            // mkdir's mode passes through the umask; the keys' folder is private whatever it is.
            if (::fchmod(fd, 0700) != 0) {
                throw failure("cannot set the mode of " + path);
            }
            return;
        }
        // An existing folder is the user's: its mode stays as it is. One that
        // others may write to could have its keys swapped, so it is refused.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            throw std::runtime_error(path +
                                     " can be written by other users; choose a private folder "
                                     "with --state-dir");
        }
    }

    // Creates `name` afresh: whatever stood there before, a leftover of an
    // interrupted start or a link, is removed, never written through.
    void write_new(const std::string &name, const std::string &content, mode_t mode) const
    {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw failure("cannot replace " + file(name));
        }
        const int file_fd =
            ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file_fd < 0) {
            throw failure("cannot write " + file(name));
        }
        // The mode is set whatever the umask; the key's is 0600 from the start.
        bool ok = ::fchmod(file_fd, mode) == 0;
        size_t written = 0;
        while (ok && written < content.size()) {
            const ssize_t n = ::write(file_fd, content.data() + written, content.size() - written);
            ok = n > 0;
            written += ok ? static_cast<size_t>(n) : 0;
        }
        ok = ok && ::fsync(file_fd) == 0;
        const int saved_errno = errno;
        ok = ::close(file_fd) == 0 && ok;
        if (!ok) {
            ::unlinkat(fd, name.c_str(), 0);
            errno = saved_errno;
            throw failure("cannot write " + file(name));
        }
    }

    std::string path;
    int fd = -1;
};

} // namespace

ServiceState prepare_state(const std::string &folder_path)
{
    const StateFolder folder(folder_path);
    ServiceState state;
    state.ca_file = folder.file("ca.pem");
    state.server = {folder.file("server.pem"), folder.file("server-key.pem")};

    std::unique_ptr<CertificateAuthority> ca;
    const std::string ca_pem = folder.read("ca.pem");
    const std::string ca_key = folder.read("ca-key.pem");
    if (!ca_pem.empty() && !ca_key.empty()) {
        // Not replaced on its own: clients built for this CA would stop trusting the service.
        if (!key_matches_certificate(ca_key, ca_pem)) {
            throw std::runtime_error(state.ca_file + " and ca-key.pem beside it are not a "
                                                     "certificate and its key; remove both to "
                                                     "make a new development CA");
        }
        ca = std::make_unique<CertificateAuthority>(ca_key, ca_pem);
    } else {
        ca = std::make_unique<CertificateAuthority>("Veltrane Development CA");
        folder.replace_pair("ca-key.pem", ca->own().key_pem, "ca.pem", ca->own().certificate_pem);
        state.report += "created a development CA: " + state.ca_file + "\n";
    }
    const std::string server_pem = folder.read("server.pem");
    if (!certificate_valid_for(server_pem, std::chrono::hours(24)) ||
        !certificate_signed_by(server_pem, ca->own().certificate_pem) ||
        !key_matches_certificate(folder.read("server-key.pem"), server_pem)) {
        CertificateOptions wanted;
        wanted.valid_until = std::chrono::hours(24 * 365);
        const KeyAndCertificate issued = ca->issue(wanted);
        folder.replace_pair("server-key.pem", issued.key_pem, "server.pem", issued.certificate_pem);
        state.report += "issued a server certificate for localhost, 127.0.0.1 and ::1\n";
    }
    return state;
}
