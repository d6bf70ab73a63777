// The certificate checks of the machine: reference time, the package of certificate authorities, the
// client certificates at the four known locations, and the package repository's keyring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_plugins/plugin.hpp"
#include "kvt_plugins/value.hpp"

namespace kvt_cert_inspect {

// The module's display name.
inline constexpr std::string_view NAME = "Cert Inspect";
// The keyring that the certificate tool installs: k4_cert_settings::APT_KEYRING_FILE.
extern const std::filesystem::path APT_KEYRING_FILE;
inline constexpr std::string_view APT_KEYRING_FILE_NOT_FOUND_RETURN_VALUE = "MISSING";

// The plugin module "kvt_cert_inspect" with its seventeen checks, built at the first call: that call
// takes the reference time (the machine's local time) and builds the expectations from it; later
// calls return the same module.
const kvt_plugins::PluginModulePtr& load();

// The reference time of the checks. Throws std::logic_error before load().
const kvt_plugins::value::DateTime& test_time();

// The parts of the checks that read what the machine answered.

// The leading ASCII digits of a package version as a number ("20230311+deb12u1" gives 20230311, an
// epoch "1:2.3" gives 1). Throws std::invalid_argument when the text does not begin with a digit,
// std::out_of_range when the number is too large.
std::int64_t version_number(const std::string& version);

// The lines of a key listing that begin with a blank, stripped: the fingerprint lines.
std::vector<std::string> fingerprint_lines(const std::string& listing);

// The latest expiry date among the primary-key lines ("pub ... [expires: 2030-01-31]", also
// "expired:") of a key listing. Throws std::invalid_argument when no line shows one, or a date does
// not exist in the calendar.
kvt_plugins::value::Date latest_expiry_date(const std::string& listing);

// The whole mode word of the file (symbolic links followed) in octal, "100644" for a regular file
// with permissions 644, or "MISSING" when it does not exist. Throws std::filesystem::filesystem_error
// for every other failure of the status query.
std::string mode_text(const std::filesystem::path& path);

}  // namespace kvt_cert_inspect
