#include "kvt_cert/temporary_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kvt_cert/file_io.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

fs::path make_temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "k4-cert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno(errno, "Cannot create a temporary directory");
    return pattern;
}

}  // namespace

TemporaryFile::TemporaryFile() : folder_(make_temporary_directory()), path_(folder_ / "file") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        std::error_code ec;
        fs::remove(folder_, ec);
        throw_errno(error, "Cannot create a temporary file");
    }
    ::close(fd);
}

TemporaryFile::~TemporaryFile() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void TemporaryFile::write(const std::string& bytes) const {
    FileWriter writer(path_);
    writer.append(bytes);
    writer.close();
}

TemporaryDirectory::TemporaryDirectory() : path_(make_temporary_directory()) {}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace kvt_cert
