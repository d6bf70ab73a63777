// HTTPS downloads through the download cache with entity tags, and the `update` command.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt_cert {

// Takes the path of a complete local copy of a download; the path is valid during the call only.
using InstallFunction = std::function<void(const std::filesystem::path&)>;

// A request that failed without an HTTP answer (connection, TLS, too many redirects).
class DownloadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Case-insensitive ordering for HTTP header names.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::map<std::string, std::string, HeaderNameLess>;

// The final answer of a GET request (after redirects); its body went to the request's BodySink.
struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // the final answer's headers, values trimmed
};

// Takes the final answer's body piece by piece, as it arrives. What it throws ends the transfer and
// comes out of the request.
using BodySink = std::function<void(std::string_view bytes)>;

// Sends a GET request with `headers`, following redirects (HTTPS only), TLS verified against the
// system's CA store; the body goes to `body`. Throws DownloadError; TerminalInterrupt on SIGINT.
using Fetch =
    std::function<HttpResponse(const std::string& url, const HttpHeaders& headers, const BodySink& body)>;
HttpResponse http_get(const std::string& url, const HttpHeaders& headers, const BodySink& body);

// An entity tag, stored or received, is bytes; one holding CR, LF or NUL cannot travel in a header, so
// it is neither sent nor stored.
bool can_travel_in_header(std::string_view etag);

// `name` for the path of a URL: every byte other than the unreserved characters of URLs (letters,
// digits, "-", ".", "_", "~") as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view name);

// Creates DOWNLOAD_CACHE_DIR with "sudo mkdir -p -m 0755" when nothing exists there; returns it.
std::filesystem::path get_cache_dir();

// Downloads `url` through the cache in DOWNLOAD_CACHE_DIR and installs it with `install_function`:
// a 200 answer is installed, then cached with its entity tag; a 304 answer installs the cached file
// only when `_force` is set. Ends through `fatal` (status 5) for any other HTTP status. The body
// streams into a temporary file; the cache file and the tag are replaced through replace_file_as_root.
void download_and_install_file(const std::string& url, const InstallFunction& install_function);

// The same with the cache directory and the request given (tests).
void download_and_install_file(const std::string& url, const InstallFunction& install_function,
                               const std::filesystem::path& cache_dir, const Fetch& fetch);

// Downloads and installs the update archive of `short_name`.
void command_update(const std::string& short_name);

// "<short_name>.update.tar.gz" below CERT_UPDATES_AND_TEMPLATES, the name percent-encoded.
std::string update_archive_url(const std::string& short_name);

// A temporary file in the system's temporary directory, removed when the object goes away.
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
    std::filesystem::path path_;
};

// A temporary directory, removed with its contents when the object goes away.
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
