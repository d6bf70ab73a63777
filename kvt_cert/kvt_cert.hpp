// The certificate tool: its process-wide settings, the load-time steps and `main`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt_cert {

// Settings fixed by `load()` (only `_force` changes later). Read them only after `load()` ran.
extern std::string CERT_UPDATES_AND_TEMPLATES;   // HTTPS base URL ending in "/certs/"
extern const std::filesystem::path CERT_FOLDER;  // "/etc/ssl/korvanth/"
extern const std::array<std::filesystem::path, 2> CERT_CANDIDATES;
extern std::vector<std::filesystem::path> EXISTING_CERTS;  // candidates that were regular files at load
extern std::optional<std::filesystem::path> PRIMARY_EXISTING_CERT;
// The subject line of the installed certificate's text dump, as a pattern; subject_line_cn
// (names.hpp) matches it with a plain scan, in time linear in the line whatever its length.
extern const std::string_view CN_PATTERN;               // " *Subject: CN=(.*)$"
extern std::string KVT_CERT_SUFFIX;                     // "." and the certificate domain
extern const std::filesystem::path DOWNLOAD_CACHE_DIR;  // "/var/cache/k4-cert/"
extern bool _force;
extern const std::string APT_KEYRING_FILE;  // k4_cert_settings::APT_KEYRING_FILE
extern bool kvt_inspect_available;

// The load-time steps, in order: output level and also-log flag, the inspection framework's
// availability (warning when absent), the CI job tokens, the settings above. Throws on a bad
// TO_USER_LEVEL.
void load();

// Reads the installed certificate, parses the process's command line and runs the chosen command.
// Ends through `fatal` (ExitRequest) for the refusals of the command line.
void main();

}  // namespace kvt_cert
