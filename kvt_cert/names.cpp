#include "kvt_cert/names.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

// Splits at LF, CR LF and a lone CR; the line ends are not kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(current);
            current.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

std::string strip(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Could not read '{}'", path.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(fmt::format("Could not read '{}'", path.string()));
    return kvt_py::process::decode(bytes, kvt_py::process::Decoding::locale);
}

}  // namespace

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
    for (const std::string& line : split_lines(read_text_file(cert))) {
        std::smatch match;
        if (std::regex_search(line, match, CN_PATTERN(), std::regex_constants::match_continuous)) {
            found.push_back(match[1].str());
        }
    }
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        throw std::runtime_error(fmt::format("Could not find a unique common name in '{}'. Instead found {}: {}.",
                                             cert.string(), found.size(), fmt::join(found, ", ")));
    }
    return strip(found.front());
}

std::optional<std::string> name_to_cn(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return *name + KVT_CERT_SUFFIX;
}

std::optional<std::string> cn_to_name(const std::optional<std::string>& cn) {
    if (!cn) return std::nullopt;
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

std::string short_name_of(const std::string& cn) { return cn.substr(0, cn.find('.')); }

}  // namespace kvt_cert
