/*
 * Downloads an archive with a conditional GET, installs it, and keeps the archive with its entity
 * tag for the next run. http_get gathers what the module's C callbacks deliver in one Transfer on
 * its own stack, then turns the outcome into a response or an exception. download_and_install_file
 * needs only a Fetch: the body streams into a temporary file, and the status picks the branch. The
 * order is install, cache file, tag, so an installation that throws leaves the cached pair
 * untouched.
 */
#include "kvt_cert/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/file_io.hpp"
#include "kvt_cert/http_module_loader.hpp"
#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/replace_file.hpp"
#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;
namespace to_user = kvt_cli::to_user;

[[noreturn]] void throw_errno(const std::string& what) {
    // Reads errno at this point, so it has to be called straight after the failing call, before a
    // clean-up call can overwrite it.
    throw std::system_error(errno, std::generic_category(), what);
}

std::string trim_header_value(std::string_view value) {
    constexpr const char* blanks = " \t\r\n";
    const auto first = value.find_first_not_of(blanks);
    // A value made of blanks alone comes back empty; without this return, substr would get npos as
    // its start and throw.
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(blanks);
    return std::string(value.substr(first, last - first + 1));
}

// What the module's callbacks collect; they must not throw into the module, so a failure is kept
// and raised once the request has returned.
struct Transfer {
    // Only a reference: the sink has to outlive the transfer, which holds because http_get's
    // parameter does.
    const BodySink& body;
    HttpResponse response;
    std::exception_ptr failure;
};

// Turns an exception into the return value 1 and stores it in the Transfer that `context` points
// to. http_get rethrows it, so the caller sees the original exception type and not a
// DownloadError.
template <typename Body>
int keep_failure(void* context, Body body) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        body(*transfer);
        return 0;
    } catch (...) {
        transfer->failure = std::current_exception();
        return 1;
    }
}

int on_body(void* context, const char* data, size_t size) {
    return keep_failure(context, [&](Transfer& t) { t.body(std::string_view(data, size)); });
}

// Called once per header line of every answer on the way; only the last answer's headers count.
int on_header(void* context, const char* data, size_t size) {
    return keep_failure(context, [&](Transfer& t) {
        auto& headers = t.response.headers;
        const std::string_view line(data, size);
        // A status line opens the next answer: after a 302 with a Location header, "HTTP/1.1 200
        // OK" empties the map, so that Location is not in the result.
        if (line.starts_with("HTTP/")) {
            headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon only, so a value may contain colons itself. A repeated
            // name overwrites the earlier value, and the blank line that ends the headers has no
            // colon and is passed over.
            headers[std::string(line.substr(0, colon))] = trim_header_value(line.substr(colon + 1));
        }
    });
}

// Only reports the interrupt, as an exception must not cross the module; http_get calls
// interrupt::check() once the request is back.
int should_stop(void*) { return kvt_cli::interrupt::pending() ? 1 : 0; }

// "/a/b//" becomes "/a/b"; the size check keeps a lone "/" from becoming empty.
std::string without_final_slash(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    // The parameters are unsigned char because std::tolower is undefined for negative values other
    // than EOF. "etag" and "ETag" compare as equal keys, so a lookup finds either spelling.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, const BodySink& body) {
    const k4_cert_http_get_function get = http_module_loader::http_get_function();
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    // Filled in a second loop, once `lines` has its final size: a growing vector moves its
    // strings, which would leave earlier c_str() pointers dangling.
    std::vector<const char*> line_pointers;
    for (const auto& line : lines) line_pointers.push_back(line.c_str());

    Transfer transfer{body, {}, {}};
    const k4_cert_http_request request{
        .url = url.c_str(),
        .header_lines = line_pointers.data(),
        .header_count = line_pointers.size(),
        .context = &transfer,
        .on_body = on_body,
        .on_header = on_header,
        .should_stop = should_stop,
    };
    char error[512] = {};
    long status = 0;
    const int rc = get(&request, &status, error, sizeof error);
    // The order of these checks matters. An interrupt or a throwing sink can also make `rc`
    // non-zero, and checking `rc` first would report either as a DownloadError.
    kvt_cli::interrupt::check();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (rc != 0) throw DownloadError("Could not fetch '" + url + "': " + error);
    transfer.response.status = status;
    // A member of a local is not moved implicitly, so without std::move the header map would be
    // copied.
    return std::move(transfer.response);
}

fs::path get_cache_dir() {
    std::error_code ec;
    // With an error code, exists() returns false when the check itself fails; mkdir -p then runs
    // and accepts a folder that is already there.
    if (!fs::exists(DOWNLOAD_CACHE_DIR, ec)) {
        // -m: the folder is listed by the invoking user, whatever the umask of the one who creates it.
        process::run({"sudo", "mkdir", "-p", "-m", "0755", without_final_slash(DOWNLOAD_CACHE_DIR.string())});
    }
    return DOWNLOAD_CACHE_DIR;
}

void download_and_install_file(const std::string& url, const InstallFunction& install_function) {
    download_and_install_file(url, install_function, get_cache_dir(), http_get);
}

void download_and_install_file(const std::string& url, const InstallFunction& install_function,
                               const fs::path& cache_dir, const Fetch& fetch) {
    // The last URL segment names the cache file: ".../certs/a.tar.gz" gives "a.tar.gz" and
    // "a.tar.gz.etag". A URL without a slash is used whole.
    const auto slash = url.rfind('/');
    const fs::path cache_file = cache_dir / (slash == std::string::npos ? url : url.substr(slash + 1));
    const fs::path etag_file = fs::path(cache_file.string() + ".etag");

    HttpHeaders headers;
    std::error_code ec;
    // Both files are needed: a tag sent without its archive could bring a 304 with nothing local
    // to install.
    if (fs::is_regular_file(cache_file, ec) && fs::is_regular_file(etag_file, ec)) {
        to_user::debug(fmt::format("Found cache and etag files ({}, {}). Reading the latter.",
                                   cache_file.string(), etag_file.string()));
        const std::string etag = read_file_bytes(etag_file);
        if (can_travel_in_header(etag)) {
            headers["If-None-Match"] = etag;
            to_user::debug("Read etag: " + etag);
        } else {
            to_user::debug("Not sending the etag of " + etag_file.string() + ": it holds a line break or NUL.");
        }
    }

    to_user::debug(fmt::format("Fetching '{}':", url));
    // Declared before the writer, so on every way out by return or exception the writer is
    // destroyed first and the file removed after it.
    const TemporaryFile downloaded_file;
    FileWriter body(downloaded_file.path());
    const HttpResponse response = fetch(url, headers, [&body](std::string_view bytes) { body.append(bytes); });
    body.close();

    if (response.status == 200) {
        to_user::debug("Done.");
        // Runs before the tag is stored. Were the tag stored first, a failed installation would be
        // followed by a 304 on the next run, and the archive would stay uninstalled.
        install_function(downloaded_file.path());
        to_user::debug("Storing cache file for '" + url + "' at '" + cache_file.string() + "':");
        // A certificate archive can hold private keys: a new cache file is for root alone.
        replace_file_as_root(downloaded_file.path(), cache_file, 0600);
        to_user::debug("Done.");
        to_user::good("Success!");

        const auto found = response.headers.find("ETag");
        if (found != response.headers.end() && !found->second.empty() && can_travel_in_header(found->second)) {
            const std::string& new_etag = found->second;
            to_user::debug(
                fmt::format("Received ETag: {} for {}. Storing as {}", new_etag, url, etag_file.string()));
            const TemporaryFile tmp_etag_file;
            tmp_etag_file.write(new_etag);
            // Read without sudo on the next run, whatever mode an older copy had.
            replace_file_as_root(tmp_etag_file.path(), etag_file, 0644, ExistingMode::replaced);
        } else {
            // The old tag describes the archive just replaced, so it must not stay beside the new
            // one. -f accepts that there may be none.
            process::run({"sudo", "rm", "-f", etag_file.string()});
        }
    } else if (response.status == 304) {
        if (_force) {
            to_user::info("Nothing new on the server. Updating from cached content because of 'force'.");
            install_function(cache_file);
            to_user::good("Success!");
        } else {
            to_user::info("Nothing new on the server. Not updating anything. Use -f to override.");
        }
    } else {
        const std::string bytes = read_file_bytes(downloaded_file.path());
        std::string text;
        try {
            text = process::decode(bytes, process::Decoding::utf8);
        } catch (const process::DecodeError&) {
            // Replaces the decoder's message by one that names the URL and the status.
            throw process::DecodeError(fmt::format("The body of the answer from '{}' (status {}) is not valid UTF-8",
                                                   url, response.status));
        }
        to_user::fatal(fmt::format("Received non-ok status ({}): {}", response.status, text), 5);
    }
}

void command_update(const std::string& short_name) {
    download_and_install_file(update_archive_url(short_name), [](const fs::path& path) { extract_certs(path); });
}

std::string update_archive_url(const std::string& short_name) {
    // Encoding keeps a slash in the name from adding a path segment: "a/b" ends as
    // "a%2Fb.update.tar.gz", which is also the cache file's name.
    return CERT_UPDATES_AND_TEMPLATES + percent_encode(short_name) + ".update.tar.gz";
}

bool can_travel_in_header(std::string_view etag) {
    // The length 3 is given because the NUL would otherwise end the literal after "\r\n".
    return etag.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string percent_encode(std::string_view name) {
    const auto unreserved = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
    };
    std::string encoded;
    // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9". The cast keeps bytes above
    // 127 from being negative, so two digits suffice.
    for (const char c : name) {
        if (unreserved(c))
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return encoded;
}

TemporaryFile::TemporaryFile() {
    std::string pattern = (fs::temp_directory_path() / "k4-cert-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in `pattern`, so the path is taken from it
    // afterwards. If it fails, the constructor throws and no destructor runs.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw_errno("Cannot create a temporary file");
    ::close(fd);
    path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
    std::error_code ec;
    // The error code keeps the destructor from throwing, also when the file is already gone.
    fs::remove(path_, ec);
}

void TemporaryFile::write(const std::string& bytes) const {
    FileWriter writer(path_);
    writer.append(bytes);
    writer.close();
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "k4-cert-XXXXXX").string();
    // mkdtemp fills in the X's in place, as mkstemp does, and creates the directory for its owner
    // alone.
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("Cannot create a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace kvt_cert
