#include "kvt_cert/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {
namespace fs = std::filesystem;
namespace process = kvt_py::process;
}  // namespace

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read '" + path.string() + "'");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read '" + path.string() + "'");
    return bytes;
}

std::string read_text_file_bytes(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    try {
        process::decode(bytes, process::Decoding::locale);
    } catch (const process::DecodeError&) {
        throw process::DecodeError("'" + path.string() + "' is not valid text in the locale's encoding");
    }
    return bytes;
}

FileWriter::FileWriter(const fs::path& path) : path_(path) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(errno);
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void FileWriter::append(std::string_view bytes) {
    if (fd_ < 0) fail(EBADF);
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
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail(errno);
}

void FileWriter::fail(int error) const {
    throw std::system_error(error, std::generic_category(), "Cannot write '" + path_.string() + "'");
}

}  // namespace kvt_cert
