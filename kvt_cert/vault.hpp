// Access to the organisation's secrets manager through its command-line client `vault`: CI job-token
// login and certificate issuing by its PKI.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvt_cert::vault {

// A setting of the secrets manager that is missing ("VAULT_ROLE not set!" and its kin).
class ConfigurationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An issue answer that is not JSON or whose "data" object does not hold exactly the seven members.
class VaultAnswerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The certificate record issued by the PKI, taken from the "data" object of the issue answer.
struct VaultCert {
    std::int64_t expiration;  // expiry as Unix time in seconds
    std::string issuing_ca;
    std::string certificate;
    std::vector<std::string> ca_chain;
    std::string serial_number;
    std::string private_key;
    std::string private_key_type;
};

// Reads CI_JOB_JWT and VAULT_JWT from the environment, once; later changes of the environment are not seen.
void load();

// Whether VAULT_JWT or CI_JOB_JWT was set and not empty at load.
bool is_gitlab_login_available();

// Logs the client in with a job token (`jwt`, else VAULT_JWT, else CI_JOB_JWT) under the login role
// (`role`, else VAULT_ROLE). The token reaches the client on standard input only.
// Throws ConfigurationError before running anything, CalledProcessError when the client fails.
void gitlab_login(const std::optional<std::string>& jwt = std::nullopt,
                  const std::optional<std::string>& role = std::nullopt);

// Has the PKI issue a certificate for `short_name`, "." and `domain` (else VAULT_CERT_DOMAIN) under the
// PKI role `role` (else VAULT_CERT_ROLE). Throws ConfigurationError, CalledProcessError, VaultAnswerError.
VaultCert issue_cert(const std::string& short_name, const std::optional<std::string>& domain = std::nullopt,
                     const std::optional<std::string>& role = std::nullopt);

// The VaultCert of an issue answer: its top-level "data" object, exactly the seven members with their
// types. Throws VaultAnswerError naming what is wrong (never the values).
VaultCert parse_vault_cert(std::string_view vault_answer);

}  // namespace kvt_cert::vault
