/*
 * Writes a file through a raw descriptor; fd_ doubles as the state, with -1 meaning that nothing
 * is open.
 */
#include "kvt_cert/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvt_cert {

namespace {
namespace fs = std::filesystem;
}  // namespace

FileWriter::FileWriter(const fs::path& path) : path_(path) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(errno);
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void FileWriter::append(std::string_view bytes) {
    if (fd_ < 0) fail(EBADF);
    // write() may take fewer bytes than offered, so the loop drops the n written and offers the
    // rest.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileWriter::close() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the descriptor again when
    // fail() throws.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail(errno);
}

void FileWriter::fail(int error) const {
    throw std::system_error(error, std::generic_category(), "Cannot write '" + path_.string() + "'");
}

}  // namespace kvt_cert
