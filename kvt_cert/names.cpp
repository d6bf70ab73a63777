/*
 * Finds the common name in the installed certificate's text and converts between certificate
 * names, common names and short names by plain string edits. read_current_cn makes the file
 * readable, reads it, splits it into lines and hands each to subject_line_cn, accepting one match
 * at most. Both PRIMARY_EXISTING_CERT and KVT_CERT_SUFFIX are read at the time of the call, so
 * they must be set before it.
 */
#include "kvt_cert/names.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

// The certificate's text; a file that cannot be read is reported by its path.
std::string read_certificate_text(const std::filesystem::path& cert) {
    try {
        return kvt_py::io_util::read_file(cert);
    } catch (const std::filesystem::filesystem_error&) {
        throw std::runtime_error(fmt::format("Could not read '{}'", cert.string()));
    }
}

}  // namespace

std::optional<std::string_view> subject_line_cn(std::string_view line) {
    constexpr std::string_view label = "Subject: CN=";
    const std::size_t start = line.find_first_not_of(' ');
    // The npos test comes first because substr throws for a start past the end. A line shorter
    // than the label is harmless: substr stops at the line's end and the comparison fails.
    if (start == std::string_view::npos || line.substr(start, label.size()) != label) return std::nullopt;
    const std::string_view cn = line.substr(start + label.size());
    // The pattern's "." takes no line end.
    if (cn.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return cn;
}

void make_world_readable_if_not(const std::filesystem::path& f) {
    if (::access(f.c_str(), R_OK) == 0) return;
    kvt_cli::to_user::info(fmt::format("Making '{}' world readable (not a secret).", f.string()));
    kvt_py::process::run({"sudo", "chmod", "a+r", f.string()});
}

std::optional<std::string> read_current_cn() {
    if (!PRIMARY_EXISTING_CERT) return std::nullopt;
    const std::filesystem::path& cert = *PRIMARY_EXISTING_CERT;
    make_world_readable_if_not(cert);
    std::vector<std::string> found;
    // read_file has turned CR LF and a lone CR into LF, so LF alone ends the lines here.
    for (const std::string& line :
         kvt_py::io_util::splitlines(read_certificate_text(cert), kvt_py::io_util::LineEnds::lf)) {
        // The view points into `line`, so its text is copied before the lines go away.
        if (const auto cn = subject_line_cn(line)) found.emplace_back(*cn);
    }
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        throw std::runtime_error(
            fmt::format("Could not find a unique common name in '{}'. Instead found {}: {}.", cert.string(),
                        found.size(), fmt::join(found, ", ")));
    }
    // Blanks are removed only here; the error above lists the names as they stand in the file.
    return kvt_py::io_util::strip(found.front());
}

std::optional<std::string> name_to_cn(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return *name + KVT_CERT_SUFFIX;
}

std::optional<std::string> cn_to_name(const std::optional<std::string>& cn) {
    if (!cn) return std::nullopt;
    // The size test keeps the unsigned subtraction from wrapping: with the suffix ".korvanth.test"
    // (14 characters), "korvanth.test" (13) is returned unchanged.
    if (cn->size() >= KVT_CERT_SUFFIX.size() &&
        cn->compare(cn->size() - KVT_CERT_SUFFIX.size(), KVT_CERT_SUFFIX.size(), KVT_CERT_SUFFIX) == 0) {
        return cn->substr(0, cn->size() - KVT_CERT_SUFFIX.size());
    }
    return cn;
}

bool is_provided_arg(const std::optional<std::string>& v) {
    if (!v) return false;
    for (const std::string& arg : kvt_cli::argparser::process_arguments()) {
        if (arg == *v) return true;
    }
    return false;
}

// Without a dot, find gives npos and substr returns the whole name.
std::string short_name_of(const std::string& cn) { return cn.substr(0, cn.find('.')); }

}  // namespace kvt_cert
