#include "kvt_cert_lib/kvt_cert_lib.hpp"

#include <list>
#include <optional>
#include <regex>
#include <vector>

#include "k4_cert_settings.hpp"
#include "kvt_py/io_util.hpp"

namespace kvt_cert_lib {

const LabelAndPath APT_CERTIFICATE{"APT", "/etc/apt/k4_apt_client.crt"};
const LabelAndPath CONFIG_CERTIFICATE{"config client", "/etc/ssl/korvanth/client.crt"};
const LabelAndPath VPN_CERTIFICATE{"VPN", "/etc/openvpn/client/k4/client.crt"};
const LabelAndPath DOCKER_REGISTRY_CERTIFICATE{
    "docker registry", std::filesystem::path("/etc/docker/certs.d") /
                           std::string(k4_cert_settings::REGISTRY_HOST) / "client.cert"};

namespace {

constexpr std::string_view TIME_FORMAT = "%b %d %H:%M:%S %Y %Z";
constexpr std::size_t MEMO_SIZE = 3;

// Lines of text that io_util has already read with CR LF and lone CR turned into LF.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What follows the label's first occurrence, up to its next occurrence or the line's end, stripped.
std::string value_after(std::string_view line, std::size_t label_pos, std::string_view label) {
    const auto begin = label_pos + label.size();
    const auto next = line.find(label, begin);
    const auto end = next == std::string_view::npos ? line.size() : next;
    return kvt_py::io_util::strip(line.substr(begin, end - begin));
}

X509Certificate read_uncached(const std::filesystem::path& path) {
    constexpr std::string_view NOT_BEFORE_LABEL = "Not Before:";
    constexpr std::string_view NOT_AFTER_LABEL = "Not After :";
    constexpr std::string_view SUBJECT_LABEL = "Subject: CN=";

    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw AssertionError();

    std::optional<std::string> before, after, subject;
    const std::string text = kvt_py::io_util::read_file(path);
    for (std::string_view line : text_lines(text)) {
        // Only the first label found counts for a line, in this order.
        if (auto pos = line.find(NOT_BEFORE_LABEL); pos != std::string_view::npos) {
            before = value_after(line, pos, NOT_BEFORE_LABEL);
        } else if (pos = line.find(NOT_AFTER_LABEL); pos != std::string_view::npos) {
            after = value_after(line, pos, NOT_AFTER_LABEL);
        } else if (pos = line.find(SUBJECT_LABEL); pos != std::string_view::npos) {
            subject = value_after(line, pos, SUBJECT_LABEL);
        }
    }
    for (const auto* value : {&after, &before, &subject}) {
        if (!*value || (*value)->empty()) throw AssertionError();
    }
    return X509Certificate{str_to_datetime(*before), str_to_datetime(*after), *subject};
}

}  // namespace

TimeFormatError::TimeFormatError(std::string_view text, std::string_view format)
    : std::invalid_argument("time data '" + std::string(text) + "' does not match format '" +
                            std::string(format) + "'") {}

DateTime str_to_datetime(std::string_view s) {
    using namespace std::chrono;
    // Each blank of the format is a run of white space; a day may also carry one blank of padding.
    static const std::regex pattern(
        R"((jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\s+(3[01]|[12]\d|0[1-9]|[1-9]| [1-9])\s+)"
        R"((2[0-3]|[01]\d|\d):([0-5]\d|\d):([0-5]\d|\d)\s+(\d{4})\s+(utc|gmt))",
        std::regex::ECMAScript | std::regex::icase);
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};

    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(s.begin(), s.end(), m, pattern)) throw TimeFormatError(s, TIME_FORMAT);

    std::string month_name = m[1].str();
    for (char& c : month_name) c = static_cast<char>(c | 0x20);
    unsigned month_number = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (months[i] == month_name) month_number = i + 1;
    }
    const auto number = [&m](int group) { return std::stoi(m[group].str()); };
    const year_month_day date{year{number(6)}, month{month_number}, day{static_cast<unsigned>(number(2))}};
    // The calendar of dates with time starts with year 1.
    if (!date.ok() || number(6) < 1) throw TimeFormatError(s, TIME_FORMAT);
    return DateTime{local_days{date}.time_since_epoch() + hours{number(3)} + minutes{number(4)} +
                    seconds{number(5)}};
}

X509Certificate read_x509_certificate(const std::filesystem::path& path) {
    // Most recently used first.
    static std::list<std::pair<std::filesystem::path, X509Certificate>> memo;
    for (auto it = memo.begin(); it != memo.end(); ++it) {
        if (it->first == path) {
            memo.splice(memo.begin(), memo, it);
            return memo.front().second;
        }
    }
    X509Certificate certificate = read_uncached(path);
    if (memo.size() == MEMO_SIZE) memo.pop_back();
    memo.emplace_front(path, certificate);
    return certificate;
}

}  // namespace kvt_cert_lib
