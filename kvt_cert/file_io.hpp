// The tool's own reads and writes of local files: the entity tag, the sources files and the download
// that streams into a temporary file. Failures name the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvt_cert {

// The whole content of `path`, unchanged. Throws std::system_error "Cannot read '<path>'".
std::string read_file_bytes(const std::filesystem::path& path);

// The content of `path`, which must be text in the locale's encoding, still as its bytes. Throws
// std::system_error as read_file_bytes, or kvt_py::process::DecodeError naming the file.
std::string read_text_file_bytes(const std::filesystem::path& path);

// Writes a file piece by piece: opened and truncated at construction, closed by close() or, without
// any report, by the destructor. Every failure is a std::system_error "Cannot write '<path>'".
class FileWriter {
  public:
    explicit FileWriter(const std::filesystem::path& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void append(std::string_view bytes);
    // Closes the file; a delayed write error shows here.
    void close();

  private:
    [[noreturn]] void fail(int error) const;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace kvt_cert
