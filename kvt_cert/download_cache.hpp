// HTTPS downloads through the download cache: the last good download of each URL and its entity tag,
// a conditional request, and the installation of what is new.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "kvt_cert/http_fetch.hpp"

namespace kvt_cert {

// Takes the path of a complete local copy of a download; the path is valid during the call only.
using InstallFunction = std::function<void(const std::filesystem::path&)>;

// Creates DOWNLOAD_CACHE_DIR with "sudo mkdir -p -m 0755" when nothing exists there; returns it.
std::filesystem::path get_cache_dir();

// Downloads `url` through the cache in DOWNLOAD_CACHE_DIR and installs it with `install_function`:
// a 200 answer is installed, then cached with its entity tag; a 304 answer installs the cached file
// only when `_force` is set, and is then a DownloadError when nothing is cached. Ends through `fatal`
// (status 5) for any other HTTP status. The body streams into a temporary file; the cache file and the
// tag are replaced through replace_file_as_root, the old tag removed just before the new cache file is
// renamed into place. An entity tag is bytes; one that cannot travel in a header is neither sent nor
// stored.
void download_and_install_file(const std::string& url, const InstallFunction& install_function);

// The same with the cache directory and the request given (tests).
void download_and_install_file(const std::string& url, const InstallFunction& install_function,
                               const std::filesystem::path& cache_dir, const Fetch& fetch);

}  // namespace kvt_cert
