// Temporary files and directories of the invoking user, removed on every way out of their scope.
#pragma once

#include <filesystem>
#include <string>

namespace kvt_cert {

// A temporary file alone in a folder of its own (mode 0700) in the system's temporary directory; both
// are removed when the object goes away. Nobody else can swap its name for something else, so root
// may act on it by name, and it is removed even once it belongs to another user.
class TemporaryFile {
  public:
    // Mode 0600. Throws std::system_error.
    TemporaryFile();
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Replaces the file's content with `bytes` and flushes it to the file. Throws std::system_error.
    void write(const std::string& bytes) const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// A temporary directory (mode 0700), removed with its contents when the object goes away.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kvt_cert
