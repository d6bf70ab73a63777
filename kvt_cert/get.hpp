// The three ways of `get`: the shared archive over SCP, and an issued certificate merged into the
// template archive, with or without a prior CI job-token login.
#pragma once

#include <optional>
#include <string>

namespace kvt_cert {

// Copies "/srv/service/certs/<short_name>.tar.gz" from the SSH server (port 1022, as `user` when given
// and not empty) into a temporary file and installs it. Throws CalledProcessError when scp fails.
void command_get_ssh(const std::optional<std::string>& user, const std::string& short_name);

// Logs the secrets-manager client in with the CI job token, then does command_get_vault_authorized.
void command_get_gitlab(const std::string& short_name);

// Has the secrets manager issue a certificate for this machine's host name and installs the template
// archive of `short_name` (through the download cache) with its templates filled from it.
void command_get_vault_authorized(const std::string& short_name);

// "<short_name>.template.tar.gz" below CERT_UPDATES_AND_TEMPLATES, the name percent-encoded.
std::string template_archive_url(const std::string& short_name);

// "[<user>@]<SSH host>:/srv/service/certs/<short_name>.tar.gz".
std::string scp_remote_file(const std::optional<std::string>& user, const std::string& short_name);

// The machine's host name as the operating system reports it. Throws std::system_error.
std::string host_name();

}  // namespace kvt_cert
