// The open file of io_util's readers and writers, and the failures of its system calls; not part of
// the public interface.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kvt_py::io_util::detail {

[[noreturn]] inline void throw_errno(const std::string& what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// An open file that closes itself. Every failure is a std::filesystem::filesystem_error naming the path.
class File {
  public:
    File(const std::filesystem::path& path, int flags);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `size` bytes; empty at the end of the file.
    std::string read_some(std::size_t size);
    std::string read_all();
    void write_all(std::string_view data);
    void close();

  private:
    std::filesystem::path path_;
    int fd_;
};

// Creates or empties `filename`, then writes the text that `produce` gives in the locale's encoding.
// Opens first, so that a failure while producing or encoding leaves the file created and empty.
void write_text(const std::filesystem::path& filename, const std::function<std::string()>& produce);

}  // namespace kvt_py::io_util::detail
