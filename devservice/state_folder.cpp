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

    // What stands at `name`: its text, or why it can't be used.
    struct Contents
    {
        std::string text;
        std::string problem;  // empty when `text` is usable
        bool missing = false; // nothing at all stands there
    };

    // A link is not followed, and a FIFO put in place of a file does not hang the start.
    Contents examine(const std::string &name) const
    {
        Contents found;
        struct stat info = {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            found.missing = errno == ENOENT;
            found.problem = found.missing ? "is missing"
                                          : std::string("can't be read: ") + std::strerror(errno);
            return found;
        }
        if (S_ISLNK(info.st_mode)) {
            found.problem = "is a symbolic link";
            return found;
        }
        const int file_fd =
            ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file_fd < 0) {
            found.problem = std::string("can't be read: ") + std::strerror(errno);
            return found;
        }
        if (::fstat(file_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            found.problem = "is not a regular file";
        } else if (static_cast<size_t>(info.st_size) > MAX_STATE_FILE) {
            found.problem = "is larger than any file the service writes";
        } else {
            std::array<char, 4096> buffer{};
            ssize_t n = 0;
            while (found.text.size() <= MAX_STATE_FILE &&
                   (n = ::read(file_fd, buffer.data(), buffer.size())) > 0) {
                found.text.append(buffer.data(), static_cast<size_t>(n));
            }
            if (n < 0) {
                found.problem = std::string("can't be read: ") + std::strerror(errno);
            } else if (found.text.size() > MAX_STATE_FILE) {
                found.problem = "is larger than any file the service writes"; // grown since fstat
            } else if (found.text.empty()) {
                found.problem = "is empty";
            }
        }
        ::close(file_fd);
        if (!found.problem.empty()) {
            found.text.clear(); // read in part, or not at all: not to be trusted
        }
        return found;
    }

    // The file's text; empty when it is missing, unreadable, too large, or
    // anything but a regular file (a symbolic link is not followed).
    std::string read(const std::string &name) const { return examine(name).text; }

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
        struct stat info = {};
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
        struct stat info = {};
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

    // A CA is made only where none was: clients built for one would stop
    // trusting the service if it were replaced, so a damaged one is refused.
    std::unique_ptr<CertificateAuthority> ca;
    const StateFolder::Contents ca_pem = folder.examine("ca.pem");
    const StateFolder::Contents ca_key = folder.examine("ca-key.pem");
    if (ca_pem.missing && ca_key.missing) {
        ca = std::make_unique<CertificateAuthority>("Veltrane Development CA");
        folder.replace_pair("ca-key.pem", ca->own().key_pem, "ca.pem", ca->own().certificate_pem);
        state.report += "created a development CA: " + state.ca_file + "\n";
    } else {
        std::string problems;
        for (const auto &[name, contents] :
             {std::pair{"ca.pem", &ca_pem}, {"ca-key.pem", &ca_key}}) {
            if (!contents->problem.empty()) {
                problems += (problems.empty() ? "" : ", and ") + folder.file(name) + " " +
                            contents->problem;
            }
        }
        if (problems.empty() && !key_matches_certificate(ca_key.text, ca_pem.text)) {
            problems =
                state.ca_file + " and ca-key.pem beside it are not a certificate and its key";
        }
        // A server certificate it signed would verify nowhere: every client
        // built for the folder would fail far from the cause.
        if (problems.empty()) {
            const std::string problem = authority_problem(ca_pem.text);
            if (!problem.empty()) {
                problems = state.ca_file + " " + problem;
            }
        }
        if (!problems.empty()) {
            throw std::runtime_error(
                problems +
                ". The development CA is never replaced on its own, as clients built "
                "for it would stop trusting the service: to make a new one, remove "
                "both ca.pem and ca-key.pem from " +
                folder_path + " and rebuild the clients for it");
        }
        ca = std::make_unique<CertificateAuthority>(ca_key.text, ca_pem.text);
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
