/*
 * Ties a uniquely named file or directory below the system's temporary directory to an object's
 * lifetime: the constructor creates it or throws, the destructor deletes it.
 */
#include "kvt_cert/temporary_files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kvt_cert/file_io.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TemporaryFile::TemporaryFile() {
    std::string pattern = (fs::temp_directory_path() / "k4-cert-XXXXXX").string();
    // mkstemp fills in the X characters in place, so `pattern` holds the real name afterwards. The
    // descriptor is not kept; write() opens the file by its path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw_errno("Cannot create a temporary file");
    ::close(fd);
    path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor ends the program.
    std::error_code ec;
    fs::remove(path_, ec);
}

void TemporaryFile::write(const std::string& bytes) const {
    FileWriter writer(path_);
    writer.append(bytes);
    writer.close();
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "k4-cert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("Cannot create a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace kvt_cert
