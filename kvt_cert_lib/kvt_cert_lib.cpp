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

// The value of a label on the line being read, from the line's pieces: what follows the label's first
// occurrence, up to its next occurrence or the line's end. The reader cuts a line only after a control
// character, which no label holds, so each occurrence lies within one piece; of a line without the
// label nothing is kept.
class LabelValue {
  public:
    LabelValue(std::string_view label, std::optional<std::string>& result) : label_(label), result_(result) {}

    void take(std::string_view piece) {
        if (complete_) return;
        if (!found_) {
            const std::size_t pos = piece.find(label_);
            if (pos == std::string_view::npos) return;
            found_ = true;
            piece.remove_prefix(pos + label_.size());
        }
        const std::size_t next = piece.find(label_);
        value_.append(piece.substr(0, next));
        complete_ = next != std::string_view::npos;
    }
    bool found() const { return found_; }
    // Makes the value, stripped, the result of the label.
    void store() { result_ = kvt_py::io_util::strip(value_); }
    void reset() {
        found_ = complete_ = false;
        value_.clear();
    }

  private:
    std::string_view label_;
    std::optional<std::string>& result_;
    bool found_ = false;
    bool complete_ = false;
    std::string value_;
};

X509Certificate read_uncached(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw AssertionError();

    namespace io_util = kvt_py::io_util;
    std::optional<std::string> before, after, subject;
    LabelValue labels[] = {{"Not Before:", before}, {"Not After :", after}, {"Subject: CN=", subject}};
    const auto take_piece = [&](std::string_view piece, bool last) {
        for (LabelValue& label : labels) label.take(piece);
        if (!last) return;
        // Only the first label found counts for a line, in this order.
        for (LabelValue& label : labels) {
            if (label.found()) {
                label.store();
                break;
            }
        }
        for (LabelValue& label : labels) label.reset();
    };
    // Text turns CR LF and a lone CR into LF, so LF alone ends the lines here.
    io_util::for_each_line_piece(path, io_util::LineContent::text, io_util::LineEnds::lf,
                                 io_util::KeepEnds::no, take_piece);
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
