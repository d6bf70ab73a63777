/*
 * Wraps one file descriptor so that reads and writes interrupted by a signal are tried again and
 * failures become exceptions naming the path. Writers call close() to learn of a late failure,
 * since the destructor ignores it.
 */
#include "kvt_py/io_util_open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kvt_py/process.hpp"

namespace kvt_py::io_util::detail {

namespace fs = std::filesystem;

File::File(const fs::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags, 0666)) {
    if (fd_ < 0) throw_errno("cannot open file", path_, errno);
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::string File::read_some(std::size_t size) {
    std::string buffer(size, '\0');
    ssize_t n;
    do {
        n = ::read(fd_, buffer.data(), size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno("cannot read file", path_, errno);
    // A read may give fewer bytes than asked for; 0 is the end of the file.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string File::read_all() {
    std::string content;
    for (;;) {
        std::string piece = read_some(65536);
        if (piece.empty()) return content;
        content += piece;
    }
}

void File::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write file", path_, errno);
        }
        // write may take part of the data; the rest goes into the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void File::close() {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the number a second time.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", path_, errno);
}

void write_text(const fs::path& filename, const std::function<std::string()>& produce) {
    File file(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    file.write_all(process::encode_locale(produce()));
    file.close();
}

}  // namespace kvt_py::io_util::detail
