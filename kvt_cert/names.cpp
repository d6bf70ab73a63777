#include "kvt_cert/names.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

constexpr std::string_view SUBJECT_LABEL = "Subject: CN=";

// The common names of the subject lines of a text handed over in pieces. Of each line it keeps only
// what may still be a subject line, so that a long line of anything else costs no memory.
class SubjectLines {
  public:
    void take(std::string_view piece, bool last) {
        if (alive_) {
            // The blanks before the label are dropped as they come: their number does not matter.
            if (kept_.empty()) piece.remove_prefix(std::min(piece.find_first_not_of(' '), piece.size()));
            kept_ += piece;
            const std::size_t label_part = std::min(kept_.size(), SUBJECT_LABEL.size());
            if (std::string_view(kept_).substr(0, label_part) != SUBJECT_LABEL.substr(0, label_part)) {
                alive_ = false;
                kept_.clear();
            }
        }
        if (!last) return;
        if (alive_) {
            if (const auto cn = subject_line_cn(kept_)) found_.emplace_back(*cn);
        }
        kept_.clear();
        alive_ = true;
    }
    const std::vector<std::string>& found() const { return found_; }

  private:
    std::string kept_;  // the line so far without its leading blanks, while it may be a subject line
    bool alive_ = true;
    std::vector<std::string> found_;
};

}  // namespace

std::optional<std::string_view> subject_line_cn(std::string_view line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos || line.substr(start, SUBJECT_LABEL.size()) != SUBJECT_LABEL)
        return std::nullopt;
    const std::string_view cn = line.substr(start + SUBJECT_LABEL.size());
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
    namespace io_util = kvt_py::io_util;
    SubjectLines subject_lines;
    try {
        // Text turns CR LF and a lone CR into LF, so LF alone ends the lines here.
        io_util::for_each_line_piece(
            cert, io_util::LineContent::text, io_util::LineEnds::lf, io_util::KeepEnds::no,
            [&](std::string_view piece, bool last) { subject_lines.take(piece, last); });
    } catch (const std::filesystem::filesystem_error&) {
        throw std::runtime_error(fmt::format("Could not read '{}'", cert.string()));
    }
    const std::vector<std::string>& found = subject_lines.found();
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        throw std::runtime_error(
            fmt::format("Could not find a unique common name in '{}'. Instead found {}: {}.", cert.string(),
                        found.size(), fmt::join(found, ", ")));
    }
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
