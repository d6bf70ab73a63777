/*
 * Builds a plugin module whose checks compare the installed client certificates, a package version
 * and an apt keyring with a reference time and fixed expectations. load() runs build() at its
 * first call; build() stores the time in g_test_time before it binds values and registers the
 * checks. The check bodies read the machine when they are called, not while the module is built:
 * certificates through read_x509_certificate, the keyring through gpg's listing. The functions
 * that parse text work on plain strings without a loaded module, whereas test_time() needs load()
 * first.
 */
#include "kvt_cert_inspect/kvt_cert_inspect.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "k4_cert_settings.hpp"
#include "kvt_cert_lib/kvt_cert_lib.hpp"
#include "kvt_inspect/expectations.hpp"
#include "kvt_inspect/result.hpp"
#include "kvt_inspect/tools.hpp"
#include "kvt_plugins/modules.hpp"
#include "kvt_py/io_util.hpp"

namespace kvt_cert_inspect {

// Built during static initialization, so the initializer of a global in another source file must
// not rely on it.
const std::filesystem::path APT_KEYRING_FILE{k4_cert_settings::APT_KEYRING_FILE};

namespace {

using kvt_plugins::CheckCall;
using kvt_plugins::DecoratorRT;
using kvt_plugins::Kwargs;
using kvt_plugins::Value;
using kvt_plugins::value::Date;
using kvt_plugins::value::DateTime;
using namespace kvt_inspect::expectations;

// Empty until build() fills it. Check bodies and test_time() read this same value later, so the
// reported time is the one the expectations were built from.
std::optional<DateTime> g_test_time;

// Takes the error number as an argument: the callers copy errno first, because building the
// exception may allocate and change it. Being noreturn, it lets is_file() and mode_text() end
// without a return value.
[[noreturn]] void throw_status_error(const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error("cannot read the status of", path,
                                            std::error_code(err, std::generic_category()));
}

// Whether `path` is a regular file, symbolic links followed. A missing entry on the way answers
// no; any other failure of the status query (a directory that may not be searched) is raised.
bool is_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    const int err = errno;
    // ENOTDIR means that a parent in the path is not a directory, ELOOP that links lead in a
    // circle; both count as no file here. EACCES, for example, is not in the list and is raised.
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    throw_status_error(path, err);
}

kvt_cert_lib::X509Certificate _read_certificate_or_not_applicable(
    const kvt_cert_lib::LabelAndPath& label_and_path) {
    const auto& [label, path] = label_and_path;
    // Tested before the read because read_x509_certificate answers a missing file with
    // AssertionError. This way an absent certificate is reported as "No VPN certificate
    // installed.", while a damaged one still fails.
    if (!is_file(path)) throw kvt_inspect::NotApplicable(Value("No " + label + " certificate installed."));
    return kvt_cert_lib::read_x509_certificate(path);
}

bool _is_apt_keyring_file_installed() { return is_file(APT_KEYRING_FILE); }

// The keyring listing; gpg also lists the invoking user's default keyring.
std::string apt_keyring_listing() {
    // Without this test gpg could answer from the user's default keyring alone, and the checks
    // would judge keys that are not in this file.
    if (!_is_apt_keyring_file_installed()) {
        throw kvt_inspect::NotApplicable(Value("The keyring file is not installed."));
    }
    return kvt_inspect::tools::command_output({"gpg", "--keyring", APT_KEYRING_FILE.string(), "-k"});
}

Value time_value(kvt_cert_lib::DateTime time) { return DateTime::from_local_time(time); }

using CheckBody = std::function<Value()>;

// The three checks of a certificate location, each reading the certificate installed there: its
// subject, the start and the end of its validity.
CheckBody subject_of(kvt_cert_lib::LabelAndPath certificate) {
    // The lambda owns a copy of the label and path, so it stays valid after build() returns. When
    // the three checks of one location run in a row, the library's memo lets them share a single
    // read of the file.
    return [certificate] { return Value(_read_certificate_or_not_applicable(certificate).subject_cn); };
}
CheckBody validity_start_of(kvt_cert_lib::LabelAndPath certificate) {
    return [certificate] {
        return time_value(_read_certificate_or_not_applicable(certificate).not_valid_before);
    };
}
CheckBody expiry_of(kvt_cert_lib::LabelAndPath certificate) {
    return [certificate] {
        return time_value(_read_certificate_or_not_applicable(certificate).not_valid_after);
    };
}

// A check that takes no arguments: named arguments given to it are a failure.
CheckCall without_arguments(std::string name, CheckBody check) {
    // The closure owns both the name and the body, since it outlives the call that made it.
    return [name = std::move(name), check = std::move(check)](const Kwargs& kwargs) {
        if (!kwargs.empty()) throw kvt_plugins::value::TypeError(name + "() takes no named arguments");
        return check();
    };
}

kvt_plugins::PluginModulePtr build() {
    using kvt_cert_lib::APT_CERTIFICATE;
    using kvt_cert_lib::CONFIG_CERTIFICATE;
    using kvt_cert_lib::DOCKER_REGISTRY_CERTIFICATE;
    using kvt_cert_lib::VPN_CERTIFICATE;

    // Must come before the expectations below: they take their bounds while build() runs, and the
    // last one dereferences g_test_time. The bounds then stay fixed however long the process
    // lives.
    g_test_time = DateTime::now();
    const Value now = *g_test_time;
    auto m = std::make_shared<kvt_plugins::PluginModule>(
        "kvt_cert_inspect", __FILE__, kvt_plugins::ModuleOptions{.NAME = std::string(NAME)});
    m->bind("test_time", now);
    m->bind("APT_KEYRING_FILE", Value(APT_KEYRING_FILE.string()));
    m->bind("APT_KEYRING_FILE_NOT_FOUND_RETURN_VALUE", Value(APT_KEYRING_FILE_NOT_FOUND_RETURN_VALUE));

    // Each check begins on the line that defines it here, so they are reported in this order.
    const auto check = [&m](std::string name, int line, CheckBody body,
                            std::vector<DecoratorRT> decorators = {}) {
        // Passes a copy of the name, because the next statement moves the original into define().
        auto call = without_arguments(name, std::move(body));
        m->define(std::move(name), line, std::move(call), decorators);
    };

    check("current_date_and_time", __LINE__, [] { return Value(*g_test_time); });
    // A version such as "20200601~deb10u2" is cut to 20200601, which lies below the bound
    // 20210119.
    check("ca_certificate_package_version", __LINE__,
          [] { return Value(version_number(kvt_inspect::tools::get_installed_version("ca-certificates"))); },
          {expect_ge(20210119)});

    check("installed_apt_certificate", __LINE__, subject_of(APT_CERTIFICATE));
    check("apt_certificacte_validity_start_time", __LINE__, validity_start_of(APT_CERTIFICATE),
          {expect_lt(now)});
    check("apt_certificate_expiry_time", __LINE__, expiry_of(APT_CERTIFICATE), {expect_gt(now)});

    check("installed_config_certificate", __LINE__, subject_of(CONFIG_CERTIFICATE));
    check("config_certificacte_validity_start_time", __LINE__, validity_start_of(CONFIG_CERTIFICATE),
          {expect_lt(now)});
    check("config_certificate_expiry_time", __LINE__, expiry_of(CONFIG_CERTIFICATE), {expect_gt(now)});

    check("installed_vpn_certificate", __LINE__, subject_of(VPN_CERTIFICATE));
    check("vpn_certificacte_validity_start_time", __LINE__, validity_start_of(VPN_CERTIFICATE),
          {expect_lt(now)});
    check("vpn_certificate_expiry_time", __LINE__, expiry_of(VPN_CERTIFICATE), {expect_gt(now)});

    check("installed_docker_registry_certificate", __LINE__, subject_of(DOCKER_REGISTRY_CERTIFICATE));
    check("docker_registry_certificate_validity_start_time", __LINE__,
          validity_start_of(DOCKER_REGISTRY_CERTIFICATE), {expect_lt(now)});
    check("docker_registry_certificate_expiry_time", __LINE__, expiry_of(DOCKER_REGISTRY_CERTIFICATE),
          {expect_gt(now)});

    // An absent keyring gives "MISSING" here, which differs from "100644", so this check compares
    // a value where the two gpg checks below raise NotApplicable.
    check("korvanth_apt_keyring_mode", __LINE__, [] { return Value(mode_text(APT_KEYRING_FILE)); },
          {expect_eq("100644")});
    check("current_apt_gpg_key_installed", __LINE__,
          [] { return Value(fingerprint_lines(apt_keyring_listing())); },
          {expect_contains(std::string(k4_cert_settings::REPO_KEY_FINGERPRINT))});
    // Compares whole dates, so a key that expires on the day of the reference time still satisfies
    // the bound. This check runs gpg anew and does not reuse the listing of the check before.
    check("gpg_key_expiry_date", __LINE__, [] { return Value(latest_expiry_date(apt_keyring_listing())); },
          {expect_ge(g_test_time->date())});
    return m;
}

}  // namespace

const kvt_plugins::PluginModulePtr& load() {
    // The language initializes a function-local static once, even with concurrent callers; if
    // build() throws, the next call tries again.
    static const kvt_plugins::PluginModulePtr module = build();
    return module;
}

// Loadable by name as well; the loader calls load() at the first request only.
KVT_LOADABLE_MODULE("kvt_cert_inspect", [] { return load(); });

const DateTime& test_time() {
    if (!g_test_time) throw std::logic_error("kvt_cert_inspect is not loaded");
    return *g_test_time;
}

std::int64_t version_number(const std::string& version) {
    // Points at the first character that is not a digit: the ':' of "1:2.3", or the end if all are
    // digits. For an empty text it equals begin() and is rejected below.
    const auto digits =
        std::find_if(version.begin(), version.end(), [](char c) { return c < '0' || c > '9'; });
    if (digits == version.begin()) throw std::invalid_argument("invalid version number: '" + version + "'");
    return std::stoll(std::string(version.begin(), digits));
}

std::vector<std::string> fingerprint_lines(const std::string& listing) {
    std::vector<std::string> fingerprints;
    for (const auto& line : kvt_py::io_util::splitlines(listing, kvt_py::io_util::LineEnds::all)) {
        // The empty test guards front(). A line of blanks alone passes and adds an empty string.
        if (!line.empty() && line.front() == ' ') fingerprints.push_back(kvt_py::io_util::strip(line));
    }
    return fingerprints;
}

namespace {

// The date of a primary-key line "pub ... expires: YYYY-MM-DD]" (or "expired:"), the date and the
// bracket ending the line; absent for any other line. `line` holds no line end (splitlines has taken
// them all), so only its two ends matter: a fixed-width look, whatever its length.
std::optional<std::string_view> primary_key_expiry(std::string_view line) {
    constexpr std::string_view prefix = "pub";
    // Twenty characters. "expired: " is as long as "expires: ", so one tail size fits both forms.
    constexpr std::size_t tail_size = std::string_view("expires: 2000-01-01]").size();
    // The length test also protects the subtraction below, which would wrap around for a line
    // shorter than the tail.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + tail_size) return std::nullopt;
    const std::string_view tail = line.substr(line.size() - tail_size);
    // Within the tail, positions 0 to 5 hold "expire", 6 the 's' or 'd', 7 and 8 the colon and
    // blank, 9 to 18 the date and 19 the bracket.
    if (!tail.starts_with("expire") || (tail[6] != 's' && tail[6] != 'd') || tail.substr(7, 2) != ": " ||
        tail.back() != ']') {
        return std::nullopt;
    }
    const std::string_view date = tail.substr(9, 10);
    for (std::size_t i = 0; i < date.size(); ++i) {
        // Only the shape is tested: "2030-13-45" passes here and is left to make_date.
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return std::nullopt;
    }
    return date;
}

}  // namespace

Date latest_expiry_date(const std::string& listing) {
    std::optional<Date> latest;
    for (const auto& line : kvt_py::io_util::splitlines(listing, kvt_py::io_util::LineEnds::all)) {
        const auto text = primary_key_expiry(line);
        // A primary key that shows no expiry date is skipped and does not count as the latest.
        if (!text) continue;
        const auto number = [&text](std::size_t pos, std::size_t size) {
            return std::stoi(std::string(text->substr(pos, size)));
        };
        // "2030-01-31" gives 2030, 1 and 31. The digits were verified above, so stoi has a number
        // to read in each part.
        const Date date = kvt_plugins::value::make_date(number(0, 4), number(5, 2), number(8, 2));
        if (!latest || *latest < date) latest = date;
    }
    if (!latest) throw std::invalid_argument("no primary key of the keyring listing shows an expiry date");
    return *latest;
}

std::string mode_text(const std::filesystem::path& path) {
    struct stat st {};
    // st_mode holds the file type as well as the permissions: octal 100000 for a regular file plus
    // 644 prints as "100644".
    if (::stat(path.c_str(), &st) == 0) return fmt::format("{:o}", st.st_mode);
    const int err = errno;
    // Narrower than is_file(): ENOTDIR and ELOOP are raised here instead of counting as missing.
    if (err == ENOENT) return std::string(APT_KEYRING_FILE_NOT_FOUND_RETURN_VALUE);
    throw_status_error(path, err);
}

}  // namespace kvt_cert_inspect
