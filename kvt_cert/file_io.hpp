// The tool's own piecewise writes of local files: the download that streams into a temporary file and
// the temporary files' content. Failures name the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvt_cert {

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
