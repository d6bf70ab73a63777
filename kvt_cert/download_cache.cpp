#include "kvt_cert/download_cache.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "kvt_cert/file_io.hpp"
#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/replace_file.hpp"
#include "kvt_cert/temporary_files.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;
namespace to_user = kvt_cli::to_user;

// The size check leaves "/" as it is, while "/var/x/" loses its final slash.
std::string without_final_slash(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Stores an installed download as the URL's cache entry, its steps in an order that never leaves a
// tag beside content it does not describe, whatever fails or arrives in between: the new content is
// copied beside the cache file, the old tag removed, the copy renamed onto the cache file, and then the
// new tag stored. A failure before the rename leaves the old pair; one after it, content without a tag.
void store_in_cache(const std::string& url, const fs::path& downloaded, const fs::path& cache_file,
                    const fs::path& etag_file, const HttpResponse& response) {
    to_user::debug("Storing cache file for '" + url + "' at '" + cache_file.string() + "':");
    const auto remove_old_tag = [&etag_file] { process::run({"sudo", "rm", "-f", etag_file.string()}); };
    // A certificate archive can hold private keys: a new cache file is for root alone.
    replace_file_as_root(downloaded, Source::own_temporary, cache_file, 0600, ExistingMode::kept,
                         remove_old_tag);
    to_user::debug("Done.");
    to_user::good("Success!");

    const auto found = response.headers.find("ETag");
    if (found == response.headers.end() || found->second.empty() || !can_travel_in_header(found->second))
        return;
    const std::string& new_etag = found->second;
    to_user::debug(fmt::format("Received ETag: {} for {}. Storing as {}", new_etag, url, etag_file.string()));
    const TemporaryFile tmp_etag_file;
    tmp_etag_file.write(new_etag);
    // Read without sudo on the next run, whatever mode and owner an older copy had.
    replace_file_as_root(tmp_etag_file.path(), Source::own_temporary, etag_file, 0644,
                         ExistingMode::replaced);
}

}  // namespace

fs::path get_cache_dir() {
    // Without the final slash: with it, a file at that path would not count as something being there,
    // and mkdir would fail on it before anything is installed.
    const std::string cache_dir = without_final_slash(DOWNLOAD_CACHE_DIR.string());
    std::error_code ec;
    if (!fs::exists(cache_dir, ec)) {
        // -m: the invoking user reads the entity tags in it without sudo, whatever the umask of whoever
        // creates it.
        process::run({"sudo", "mkdir", "-p", "-m", "0755", cache_dir});
    }
    return DOWNLOAD_CACHE_DIR;
}

void download_and_install_file(const std::string& url, const InstallFunction& install_function) {
    download_and_install_file(url, install_function, get_cache_dir(), http_get);
}

void download_and_install_file(const std::string& url, const InstallFunction& install_function,
                               const fs::path& cache_dir, const Fetch& fetch) {
    const auto slash = url.rfind('/');
    const fs::path cache_file = cache_dir / (slash == std::string::npos ? url : url.substr(slash + 1));
    const fs::path etag_file = fs::path(cache_file.string() + ".etag");

    HttpHeaders headers;
    std::error_code ec;
    const bool cached = fs::is_regular_file(cache_file, ec);
    if (cached && fs::is_regular_file(etag_file, ec)) {
        to_user::debug(fmt::format("Found cache and etag files ({}, {}). Reading the latter.",
                                   cache_file.string(), etag_file.string()));
        const std::string etag = kvt_py::io_util::read_file(etag_file, "rb");
        if (can_travel_in_header(etag)) {
            headers["If-None-Match"] = etag;
            to_user::debug("Read etag: " + etag);
        } else {
            to_user::debug("Not sending the etag of " + etag_file.string() +
                           ": it holds a line break or NUL.");
        }
    }

    to_user::debug(fmt::format("Fetching '{}':", url));
    const TemporaryFile downloaded_file;
    FileWriter body(downloaded_file.path());
    const HttpResponse response =
        fetch(url, headers, [&body](std::string_view bytes) { body.append(bytes); });
    body.close();

    if (response.status == 200) {
        to_user::debug("Done.");
        install_function(downloaded_file.path());
        store_in_cache(url, downloaded_file.path(), cache_file, etag_file, response);
    } else if (response.status == 304) {
        if (_force) {
            // A server, or a proxy before it, that answers 304 to a request without a tag: there is
            // nothing to install, and a command run on the missing file would only fail unclearly.
            if (!cached)
                throw DownloadError(
                    fmt::format("The server reported nothing new for '{}', but nothing is "
                                "cached at '{}'",
                                url, cache_file.string()));
            to_user::info("Nothing new on the server. Updating from cached content because of 'force'.");
            install_function(cache_file);
            to_user::good("Success!");
        } else {
            to_user::info("Nothing new on the server. Not updating anything. Use -f to override.");
        }
    } else {
        const std::string bytes = kvt_py::io_util::read_file(downloaded_file.path(), "rb");
        std::string text;
        try {
            text = process::decode(bytes, process::Decoding::utf8);
        } catch (const process::DecodeError&) {
            throw process::DecodeError(fmt::format(
                "The body of the answer from '{}' (status {}) is not valid UTF-8", url, response.status));
        }
        to_user::fatal(fmt::format("Received non-ok status ({}): {}", response.status, text), 5);
    }
}

}  // namespace kvt_cert
