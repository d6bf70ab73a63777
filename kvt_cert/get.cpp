/*
 * Obtains certificate archives and passes them to extract_certs. The SSH route copies a finished
 * archive into a temporary file, while the vault route first has a certificate issued for this
 * host and then combines it with a template archive. The GitLab route is the vault route with a
 * login in front.
 */
#include "kvt_cert/get.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <k4_cert_settings.hpp>
#include <system_error>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/download_cache.hpp"
#include "kvt_cert/http_fetch.hpp"
#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/temporary_files.hpp"
#include "kvt_cert/vault.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

std::string scp_remote_file(const std::optional<std::string>& user, const std::string& short_name) {
    std::string remote;
    if (user && !user->empty()) remote = *user + "@";
    return remote + std::string(k4_cert_settings::SSH_HOST) + ":/srv/service/certs/" + short_name + ".tar.gz";
}

std::string host_name() {
    // gethostname() gets one byte less than the zeroed buffer holds, so the text stays terminated
    // even when the name fills the rest.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read the host name");
    return buffer;
}

std::string template_archive_url(const std::string& short_name) {
    return CERT_UPDATES_AND_TEMPLATES + percent_encode(short_name) + ".template.tar.gz";
}

void command_get_ssh(const std::optional<std::string>& user, const std::string& short_name) {
    // Must live until extract_certs returns; its destructor removes the file, also when scp or the
    // extraction throws.
    const TemporaryFile tar;
    const std::string remote_file = scp_remote_file(user, short_name);
    kvt_cli::to_user::debug(fmt::format("Fetching '{}' with SCP into temp file:", remote_file));
    // "--": a --user value that begins with "-" must not become an option of scp.
    kvt_py::process::run({"scp", "-P", "1022", "--", remote_file, tar.path().string()});
    kvt_cli::to_user::debug("Done.");
    extract_certs(tar.path());
}

void command_get_gitlab(const std::string& short_name) {
    vault::gitlab_login();
    command_get_vault_authorized(short_name);
}

void command_get_vault_authorized(const std::string& short_name) {
    // Issued before the download, because the install callback below holds it by reference.
    const vault::VaultCert vault_cert = vault::issue_cert(host_name());
    download_and_install_file(
        template_archive_url(short_name),
        [&vault_cert](const std::filesystem::path& path) { extract_certs(path, vault_cert); });
}

}  // namespace kvt_cert
