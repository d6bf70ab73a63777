/*
 * Builds the update archive's URL from a short name and passes it to the download step, with
 * extract_certs as the action on the downloaded file.
 */
#include "kvt_cert/update.hpp"

#include <filesystem>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/download_cache.hpp"
#include "kvt_cert/http_fetch.hpp"
#include "kvt_cert/kvt_cert.hpp"

namespace kvt_cert {

void command_update(const std::string& short_name) {
    download_and_install_file(update_archive_url(short_name),
                              [](const std::filesystem::path& path) { extract_certs(path); });
}

std::string update_archive_url(const std::string& short_name) {
    return CERT_UPDATES_AND_TEMPLATES + percent_encode(short_name) + ".update.tar.gz";
}

}  // namespace kvt_cert
