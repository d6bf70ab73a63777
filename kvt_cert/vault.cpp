#include "kvt_cert/vault.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert::vault {

namespace {

std::optional<std::string> CI_JOB_JWT;
std::optional<std::string> VAULT_JWT;

std::optional<std::string> getenv_optional(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The caller's value when it is not empty, else the environment variable, read now.
std::optional<std::string> argument_or_env(const std::optional<std::string>& argument, const char* name) {
    if (is_set(argument)) return argument;
    auto value = getenv_optional(name);
    if (is_set(value)) return value;
    return std::nullopt;
}

constexpr std::array<const char*, 7> VAULT_CERT_FIELDS = {"expiration",      "issuing_ca",    "certificate",
                                                          "ca_chain",        "serial_number", "private_key",
                                                          "private_key_type"};

const nlohmann::json& member(const nlohmann::json& data, const char* name) {
    auto it = data.find(name);
    if (it == data.end())
        throw VaultAnswerError(fmt::format("Vault answer: \"data\" lacks the member \"{}\"", name));
    return *it;
}

std::string text_member(const nlohmann::json& data, const char* name) {
    const auto& value = member(data, name);
    if (!value.is_string())
        throw VaultAnswerError(fmt::format("Vault answer: \"data.{}\" is not a text", name));
    return value.get<std::string>();
}

}  // namespace

void load() {
    CI_JOB_JWT = getenv_optional("CI_JOB_JWT");
    VAULT_JWT = getenv_optional("VAULT_JWT");
}

bool is_gitlab_login_available() { return is_set(VAULT_JWT) || is_set(CI_JOB_JWT); }

void gitlab_login(const std::optional<std::string>& jwt, const std::optional<std::string>& role) {
    const auto role_used = argument_or_env(role, "VAULT_ROLE");
    if (!role_used) throw ConfigurationError("VAULT_ROLE not set!");

    std::string jwt_used;
    bool versioned_path = true;
    if (is_set(jwt)) {
        jwt_used = *jwt;
    } else if (is_set(VAULT_JWT)) {
        jwt_used = *VAULT_JWT;
    } else if (is_set(CI_JOB_JWT)) {
        jwt_used = *CI_JOB_JWT;
        versioned_path = false;
    } else {
        throw ConfigurationError("Neither VAULT_JWT nor CI_JOB_JWT are set!");
    }
    const std::string login_path = std::string("auth/gitlab-jwt") + (versioned_path ? "-v2" : "") + "/login";

    // "jwt=-" makes the client read the job token from standard input, so it never stands on a command line.
    kvt_py::process::RunOptions token_request;
    token_request.input = jwt_used;
    token_request.output = kvt_py::process::Output::capture_text;
    const auto answer = kvt_py::process::run(
        {"vault", "write", "-field=token", login_path, "role=" + *role_used, "jwt=-"}, token_request);
    const std::string vault_token = kvt_py::io_util::strip(answer.output);

    kvt_py::process::RunOptions login;
    login.input = vault_token;
    kvt_py::process::run({"vault", "login", "-no-print", "-"}, login);
}

VaultCert issue_cert(const std::string& short_name, const std::optional<std::string>& domain,
                     const std::optional<std::string>& role) {
    const auto role_used = argument_or_env(role, "VAULT_CERT_ROLE");
    if (!role_used) throw ConfigurationError("VAULT_CERT_ROLE not set");
    const auto domain_used = argument_or_env(domain, "VAULT_CERT_DOMAIN");
    if (!domain_used) throw ConfigurationError("VAULT_CERT_DOMAIN not set");

    const std::string cn = short_name + "." + *domain_used;
    kvt_cli::to_user::info("Asking Vault to issue certificate " + cn + " with role " + *role_used + ".");

    kvt_py::process::RunOptions options;
    options.output = kvt_py::process::Output::capture_text;
    const auto answer = kvt_py::process::run(
        {"vault", "write", "-format=json", "pki/issue/" + *role_used, "common_name=" + cn}, options);
    return parse_vault_cert(answer.output);
}

VaultCert parse_vault_cert(std::string_view vault_answer) {
    // Messages name members and kinds only: the answer holds the private key.
    const auto root = nlohmann::json::parse(vault_answer, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) throw VaultAnswerError("Vault answer is not JSON");
    if (!root.is_object()) throw VaultAnswerError("Vault answer is not a JSON object");
    auto data_it = root.find("data");
    if (data_it == root.end()) throw VaultAnswerError("Vault answer lacks the member \"data\"");
    const auto& data = *data_it;
    if (!data.is_object()) throw VaultAnswerError("Vault answer: \"data\" is not an object");

    for (const char* name : VAULT_CERT_FIELDS) member(data, name);
    for (const auto& item : data.items()) {
        bool known = false;
        for (const char* name : VAULT_CERT_FIELDS) known = known || item.key() == name;
        if (!known)
            throw VaultAnswerError(
                fmt::format("Vault answer: \"data\" has the unexpected member \"{}\"", item.key()));
    }

    const auto& expiration = member(data, "expiration");
    if (!expiration.is_number_integer())
        throw VaultAnswerError("Vault answer: \"data.expiration\" is not an integer");
    if (expiration.is_number_unsigned() &&
        expiration.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw VaultAnswerError("Vault answer: \"data.expiration\" is out of range");

    const auto& chain = member(data, "ca_chain");
    if (!chain.is_array()) throw VaultAnswerError("Vault answer: \"data.ca_chain\" is not a list");
    std::vector<std::string> ca_chain;
    for (const auto& entry : chain) {
        if (!entry.is_string())
            throw VaultAnswerError("Vault answer: \"data.ca_chain\" holds an element that is not a text");
        ca_chain.push_back(entry.get<std::string>());
    }

    return VaultCert{
        .expiration = expiration.get<std::int64_t>(),
        .issuing_ca = text_member(data, "issuing_ca"),
        .certificate = text_member(data, "certificate"),
        .ca_chain = std::move(ca_chain),
        .serial_number = text_member(data, "serial_number"),
        .private_key = text_member(data, "private_key"),
        .private_key_type = text_member(data, "private_key_type"),
    };
}

}  // namespace kvt_cert::vault
