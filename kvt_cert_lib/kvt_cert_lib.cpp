#include "kvt_cert_lib/kvt_cert_lib.hpp"

#include <list>
#include <optional>
#include <span>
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
    // read_file has turned CR LF and a lone CR into LF, so LF alone ends the lines here.
    const std::string text = kvt_py::io_util::read_file(path);
    for (std::string_view line : kvt_py::io_util::splitlines(text, kvt_py::io_util::LineEnds::lf)) {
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

namespace {

// Reads "%b %d %H:%M:%S %Y %Z" from left to right, each field once: no backtracking, so that a text
// of any length costs one pass.
class TimeScanner {
  public:
    explicit TimeScanner(std::string_view text) : text_(text) {}

    // A run of one or more white-space characters (those of the C locale, whatever the user's).
    bool blanks() {
        constexpr std::string_view white_space = " \t\n\v\f\r";
        const std::size_t start = pos_;
        while (pos_ < text_.size() && white_space.find(text_[pos_]) != std::string_view::npos) ++pos_;
        return pos_ > start;
    }

    // Between `fewest` and `most` digits, all that stand here, as a number.
    std::optional<int> number(std::size_t fewest, std::size_t most) {
        const std::size_t start = pos_;
        int value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < most + 1) {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        const std::size_t count = pos_ - start;
        if (count < fewest || count > most) return std::nullopt;
        return value;
    }

    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    // The index in `words` (lower-case ASCII) of the one that stands here, in either case.
    std::optional<unsigned> word(std::span<const std::string_view> words) {
        for (unsigned i = 0; i < words.size(); ++i) {
            const std::string_view w = words[i];
            if (text_.size() - pos_ < w.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < w.size() && same; ++k) {
                const char c = text_[pos_ + k];
                same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == w[k];
            }
            if (same) {
                pos_ += w.size();
                return i;
            }
        }
        return std::nullopt;
    }

    bool at_end() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

DateTime str_to_datetime(std::string_view s) {
    using namespace std::chrono;
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    static constexpr std::string_view zones[] = {"utc", "gmt"};
    const auto fail = [s]() -> DateTime { throw TimeFormatError(s, TIME_FORMAT); };

    TimeScanner scan(s);
    const auto month = scan.word(months);
    if (!month || !scan.blanks()) return fail();
    const auto day = scan.number(1, 2);
    if (!day || *day < 1 || *day > 31 || !scan.blanks()) return fail();
    const auto hour = scan.number(1, 2);
    if (!hour || *hour > 23 || !scan.literal(':')) return fail();
    const auto minute = scan.number(1, 2);
    if (!minute || *minute > 59 || !scan.literal(':')) return fail();
    const auto second = scan.number(1, 2);
    if (!second || *second > 59 || !scan.blanks()) return fail();
    const auto year_number = scan.number(4, 4);
    if (!year_number || !scan.blanks() || !scan.word(zones) || !scan.at_end()) return fail();

    const year_month_day date{year{*year_number}, std::chrono::month{*month + 1},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // The calendar of dates with time starts with year 1.
    if (!date.ok() || *year_number < 1) return fail();
    return DateTime{local_days{date}.time_since_epoch() + hours{*hour} + minutes{*minute} + seconds{*second}};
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
