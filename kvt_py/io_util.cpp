/*
 * Reads and writes whole files as bytes, locale text, YAML or JSON, hashes them, creates
 * directories and switches the current directory. Opened files go through File, which owns the
 * descriptor and turns failed system calls into filesystem_error. YAML is read by read_file,
 * parsed by yaml-cpp and converted by to_plain, where text scans decide whether a plain scalar is
 * null, boolean, number or text. Writing goes through emit, which asks the same scans which texts
 * need quotes, so a change to one scan affects both directions.
 */
#include "kvt_py/io_util.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;

namespace {

// The error number comes in as a value because later library calls may overwrite errno before the
// exception is built. With the generic category, a handler can compare the code with std::errc
// constants.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

const kvt_cli::to_user::logging::Logger& diagnostics() { return kvt_cli::to_user::logging::get_logger("kvt_py.io_util"); }

// How a mode text opens a file.
struct OpenMode {
    int flags = 0;
    // When false, callers convert between text and the locale's encoding, and reading also unifies
    // line ends.
    bool binary = false;
};

// Mode letters as the usual file facility takes them: exactly one of "rwax", at most one "+", and at
// most one of "b" and "t".
OpenMode parse_mode(std::string_view mode) {
    // Letters are counted first and judged afterwards, so their order is free: "rb+" and "r+b"
    // give the same result. An empty mode leaves `kinds` at 0 and is refused by the same test as a
    // mode with two kinds.
    int kinds = 0, pluses = 0, binaries = 0, texts = 0;
    char kind = 0;
    for (char c : mode) {
        switch (c) {
            case 'r':
            case 'w':
            case 'a':
            case 'x':
                ++kinds;
                kind = c;
                break;
            case '+': ++pluses; break;
            case 'b': ++binaries; break;
            case 't': ++texts; break;
            // Marks the mode as invalid for good: a later kind letter only adds to 99, so the
            // count cannot come back to 1.
            default: kinds = 99;
        }
    }
    if (kinds != 1 || pluses > 1 || binaries + texts > 1) {
        throw std::invalid_argument("invalid mode: '" + std::string(mode) + "'");
    }
    const bool both = pluses == 1;
    OpenMode result;
    result.binary = binaries == 1;
    switch (kind) {
        // "r" and "r+" lack O_CREAT, so a missing file is an error. "w" empties an existing file
        // at the moment of opening, "a" sends every write to the end, and "x" fails if the path
        // already exists.
        case 'r': result.flags = both ? O_RDWR : O_RDONLY; break;
        case 'w': result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        case 'x': result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL; break;
    }
    // Keeps the descriptor from leaking into programs started with exec.
    result.flags |= O_CLOEXEC;
    return result;
}

// An open file that closes itself.
class File {
public:
    // The 0666 permissions matter when the flags create the file, and the process's umask narrows
    // them. If opening fails the constructor throws, so an existing File starts with a valid
    // descriptor.
    File(const fs::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags, 0666)) {
        if (fd_ < 0) throw_errno("cannot open file", path_, errno);
    }
    // Covers the case where an exception skips close(). An error from closing is dropped here,
    // since a destructor must not throw; callers who need to know of it call close() themselves.
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same descriptor, and the second close could hit an unrelated file
    // that had since received that number.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `size` bytes; empty at the end of the file.
    std::string read_some(std::size_t size) {
        // The buffer is cut down to what arrived: asking for 4096 bytes of a 10-byte file gives
        // 10, and the next call gives an empty string. A short result is not the end of the file,
        // so loops must stop on an empty one. `size` must be above zero, or the first result would
        // already look like the end.
        std::string buffer(size, '\0');
        ssize_t n;
        do {
            n = ::read(fd_, buffer.data(), size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_errno("cannot read file", path_, errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    std::string read_all() {
        std::string content;
        for (;;) {
            std::string piece = read_some(65536);
            if (piece.empty()) return content;
            content += piece;
        }
    }

    void write_all(std::string_view data) {
        while (!data.empty()) {
            // write may accept fewer bytes than offered. The accepted part is cut off and the loop
            // offers the rest: if 4 of 10 bytes went out, the next call gets the remaining 6.
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write file", path_, errno);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void close() {
        // The member is cleared before the call so that the destructor does not close the number
        // again, even when this method throws. An explicit close matters after writing, because
        // some file systems report a failed write only at this point.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw_errno("cannot close file", path_, errno);
    }

private:
    fs::path path_;
    int fd_;
};

// Text as the caller sees it: CR LF and a lone CR become LF.
std::string translate_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A CR always writes one LF and then skips an LF that follows it, so "a\r\nb\rc" becomes
    // "a\nb\nc" and "\r\r" becomes two line ends.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Opens for writing text first, so that a failure while encoding leaves the file created and empty.
void write_text(const fs::path& filename, const std::function<std::string()>& produce) {
    // The former content is gone from here on, so `produce` cannot read it from the same file. If
    // `produce` or the encoding throws, the destructor closes the file.
    File file(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    file.write_all(process::encode_locale(produce()));
    file.close();
}

// Any failure of stat counts as absent, including a directory on the way that may not be searched.
// Links are followed, so a link to nothing is absent too.
bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// --- YAML: which plain scalars mean what (the type repository of YAML 1.1, without timestamps) ---

// The scalar patterns are matched by scans of one pass: a scalar is file content of any length, and
// a backtracking matcher recurses once per character.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether every character of `text` is `digit` or "_", with at least `fewest` of them.
bool all_digits_or_underscores(std::string_view text, bool (*digit)(char), std::size_t fewest = 0) {
    // With `fewest` at 0 an empty text passes. Callers use that for the rest after a first digit,
    // which is empty for a number such as "7".
    if (text.size() < fewest) return false;
    for (char c : text) {
        if (c != '_' && !digit(c)) return false;
    }
    return true;
}

// Removes one sign at most; in "--5" the second minus stays and fails the digit tests.
std::string_view without_sign(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return text;
}

// One or more ":" [0-5]?[0-9] groups and nothing else.
bool sexagesimal_groups(std::string_view text) {
    if (text.empty()) return false;
    while (!text.empty()) {
        if (text[0] != ':') return false;
        text.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < text.size() && is_digit(text[digits])) ++digits;
        // A group has one digit, or two with the first up to 5, so the highest is 59. For ":07:30"
        // the loop takes 07, then 30, and ends with nothing left; ":60" is refused, which keeps
        // "1:60" a text.
        if (digits == 0 || digits > 2 || (digits == 2 && text[0] > '5')) return false;
        text.remove_prefix(digits);
    }
    return true;
}

// [0-9][0-9_]* followed by sexagesimal groups, for the base-60 forms; `text` without a sign.
bool sexagesimal(std::string_view text, bool first_digit_nonzero) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Integers ask for a nonzero first digit and floats do not: "0:30" stays a text, while
    // "0:30.0" is the float 30.
    if (!is_digit(text[0]) || (first_digit_nonzero && text[0] == '0')) return false;
    return all_digits_or_underscores(text.substr(1, colon - 1), is_digit) && sexagesimal_groups(text.substr(colon));
}

// An exponent [eE][-+][0-9]+ making up the whole of `text`, or an empty `text`.
bool optional_exponent(std::string_view text) {
    if (text.empty()) return true;
    // The sign is required, so the shortest exponent has three characters, as in "e+5". Hence
    // "1.5e5" stays a text and "1.5e+5" is a number.
    if (text.size() < 3 || (text[0] != 'e' && text[0] != 'E') || (text[1] != '-' && text[1] != '+')) return false;
    for (char c : text.substr(2)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// "~", "null", "Null", "NULL" or the empty text.
bool is_null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_bool_text(std::string_view text) {
    // The spellings must match exactly, so "yEs" is a text. The single letters y and n are not in
    // the list and are read as texts.
    for (std::string_view word : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                                  "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
        if (text == word) return true;
    }
    return false;
}

// [-+]? followed by 0b[01_]+, 0[0-7_]+, 0, [1-9][0-9_]*, 0x[0-9a-fA-F_]+ or [1-9][0-9_]*(:[0-5]?[0-9])+.
bool is_int_text(std::string_view text) {
    const std::string_view r = without_sign(text);
    if (r.empty()) return false;
    // The prefixes come before the test for a leading zero, which would otherwise see "0b1" as an
    // octal number with a wrong digit.
    if (r.starts_with("0b") && all_digits_or_underscores(r.substr(2), is_binary_digit, 1)) return true;
    if (r.starts_with("0x") && all_digits_or_underscores(r.substr(2), is_hex_digit, 1)) return true;
    // A leading zero means octal: "010" is an integer with the value 8, while "08" fails here and
    // ends up as a text.
    if (r[0] == '0') return r.size() == 1 || all_digits_or_underscores(r.substr(1), is_octal_digit);
    if (!is_digit(r[0])) return false;
    return all_digits_or_underscores(r.substr(1), is_digit) || sexagesimal(r, true);
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?, \.[0-9_]+([eE][-+][0-9]+)?,
// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*, [-+]?\.(inf|Inf|INF) or \.(nan|NaN|NAN).
bool is_float_text(std::string_view text) {
    // Tested before the sign is removed, because not-a-number takes no sign: "+.nan" is a text,
    // whereas "-.inf" is a float.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    const std::string_view r = without_sign(text);
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    const std::size_t point = r.find('.');
    // A point is required, so "1e+5" is no float and stays a text.
    if (point == std::string_view::npos) return false;
    const std::string_view whole = r.substr(0, point);
    const std::string_view rest = r.substr(point + 1);
    if (whole.empty()) {
        // Only the unsigned form may start with the point, and it needs a digit after it.
        if (r.size() != text.size()) return false;
        // Without an exponent the search gives npos, which min reduces to the length; the fraction
        // is then the whole rest and the exponent an empty text, which is accepted.
        const std::size_t fraction = std::min(rest.find_first_of("eE"), rest.size());
        return all_digits_or_underscores(rest.substr(0, fraction), is_digit, 1) &&
               optional_exponent(rest.substr(fraction));
    }
    if (!is_digit(whole[0])) return false;
    if (all_digits_or_underscores(whole.substr(1), is_digit)) {
        const std::size_t fraction = std::min(rest.find_first_of("eE"), rest.size());
        // A second point is not a digit, so "1.2" becomes a number while "1.2.3" stays a text.
        return all_digits_or_underscores(rest.substr(0, fraction), is_digit) &&
               optional_exponent(rest.substr(fraction));
    }
    // Reached when the part before the point is not plain digits, as in "1:30.5". This form takes
    // no exponent.
    return sexagesimal(whole, false) && all_digits_or_underscores(rest, is_digit);
}

// Being [[noreturn]], it can end functions that must return a value without a dummy return after
// it.
[[noreturn]] void not_plain(const std::string& what) { throw std::runtime_error("YAML " + what + " is not plain data"); }

std::string without_underscores(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '_') out += c;
    }
    return out;
}

// Splits off the sign: true for a minus.
bool take_sign(std::string& digits) {
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    return negative;
}

// Joins sign and magnitude within 64 bits. Values up to the largest signed one are stored as
// signed, and larger positive ones as unsigned, so consumers must be ready for both. `text` is the
// original scalar and serves the error message.
PlainData make_integer(bool negative, unsigned long long magnitude, const std::string& text) {
    if (!negative) {
        if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return PlainData(static_cast<long long>(magnitude));
        }
        return PlainData(magnitude);
    }
    if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return PlainData(-static_cast<long long>(magnitude));
    }
    // The lowest signed value has a magnitude one above the highest, so negating it as a signed
    // number would overflow; it is named directly instead.
    if (magnitude == static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) {
        return PlainData(std::numeric_limits<long long>::min());
    }
    throw std::runtime_error("YAML integer out of range: " + text);
}

unsigned long long parse_magnitude(const std::string& digits, int base, const std::string& text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops at the first character that does not fit the base, so the end must be
    // compared as well, or a partly read number would pass.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::runtime_error("YAML integer out of range: " + text);
    }
    return value;
}

PlainData construct_int(const std::string& text) {
    // Underscores and sign go first because from_chars accepts neither for an unsigned number.
    std::string digits = without_underscores(text);
    const bool negative = take_sign(digits);
    if (digits.find(':') != std::string::npos) {
        // Base 60: "1:30" is 90.
        unsigned long long value = 0;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = digits.find(':', start);
            unsigned long long part = parse_magnitude(digits.substr(start, colon - start), 10, text);
            // Tests before multiplying whether `value * 60 + part` still fits. Afterwards it would
            // be too late, as unsigned arithmetic wraps around silently.
            if (value > (std::numeric_limits<unsigned long long>::max() - part) / 60) {
                throw std::runtime_error("YAML integer out of range: " + text);
            }
            value = value * 60 + part;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return make_integer(negative, value, text);
    }
    if (digits.rfind("0b", 0) == 0) return make_integer(negative, parse_magnitude(digits.substr(2), 2, text), text);
    if (digits.rfind("0x", 0) == 0) return make_integer(negative, parse_magnitude(digits.substr(2), 16, text), text);
    // The size test leaves a lone "0" to the decimal case. For "010" the whole text goes in with
    // base 8 and gives 8; the leading zero adds nothing.
    if (digits.size() > 1 && digits[0] == '0') return make_integer(negative, parse_magnitude(digits, 8, text), text);
    return make_integer(negative, parse_magnitude(digits, 10, text), text);
}

PlainData construct_float(const std::string& text) {
    std::string digits = without_underscores(text);
    // from_chars takes no plus sign, so the sign is split off here and multiplied back in at the
    // end. This also keeps the minus of "-0.0".
    const bool negative = take_sign(digits);
    const double sign = negative ? -1.0 : 1.0;
    std::string lower;
    for (char c : digits) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".inf") return PlainData(sign * std::numeric_limits<double>::infinity());
    if (lower == ".nan") return PlainData(std::numeric_limits<double>::quiet_NaN());
    auto parse = [&text](const std::string& part) {
        double value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars leaves the value unchanged when the result is out of range, so strtod
        // supplies it.
        if (ec == std::errc::result_out_of_range) {
            return std::strtod(part.c_str(), nullptr);  // overflow to infinity, underflow to zero
        }
        if (ec != std::errc() || end != part.data() + part.size()) {
            throw std::runtime_error("YAML value is not a floating-point number: " + text);
        }
        return value;
    };
    if (digits.find(':') != std::string::npos) {
        double value = 0;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = digits.find(':', start);
            // Each step moves the earlier groups up by a factor of 60: "1:30.5" gives 1, then 1 *
            // 60 + 30.5 = 90.5.
            value = value * 60 + parse(digits.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return PlainData(sign * value);
    }
    // "1." has no digits after the point, which the number parser does not take.
    if (!digits.empty() && digits.back() == '.') digits += '0';
    return PlainData(sign * parse(digits));
}

// Callers check with is_bool_text first; any text outside that list would come out as false here.
bool construct_bool(const std::string& text) {
    return text == "yes" || text == "Yes" || text == "YES" || text == "true" || text == "True" || text == "TRUE" ||
           text == "on" || text == "On" || text == "ON";
}

// The value of an untagged plain scalar.
PlainData resolve_plain(const std::string& text) {
    // The tests exclude one another: a float needs a point, and no integer, boolean or null
    // spelling has one. What matches none of them is a text, so an unquoted word needs no special
    // case.
    if (is_null_text(text)) return PlainData(nullptr);
    if (is_bool_text(text)) return PlainData(construct_bool(text));
    if (is_int_text(text)) return construct_int(text);
    if (is_float_text(text)) return construct_float(text);
    return PlainData(text);
}

constexpr std::string_view core_tag = "tag:yaml.org,2002:";

// Whether `tag` is the core schema's tag of `kind` ("str", "seq", ...).
bool is_core_tag(std::string_view tag, std::string_view kind) {
    // With the sizes adding up exactly, the two end tests together mean equality with prefix plus
    // kind, without building that string.
    return tag.size() == core_tag.size() + kind.size() && tag.starts_with(core_tag) && tag.ends_with(kind);
}

// Refuses a collection or null tagged with anything but a non-specific tag or the core tag of `kind`.
void require_tag(const std::string& tag, std::string_view kind) {
    if (tag.empty() || tag == "?" || tag == "!" || is_core_tag(tag, kind)) return;
    not_plain("tag '" + tag + "'");
}

// Declared ahead because key_text and to_plain call each other.
PlainData to_plain(const YAML::Node& node);

PlainData scalar_to_plain(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    // yaml-cpp gives quoted scalars the tag "!" and untagged plain ones "?". This is what keeps
    // "123" in quotes a text while a bare 123 becomes an integer.
    if (tag == "!") return PlainData(text);
    if (tag == "?" || tag.empty()) return resolve_plain(text);
    if (!tag.starts_with(core_tag)) not_plain("tag '" + tag + "'");
    const std::string_view type = std::string_view(tag).substr(core_tag.size());
    // Timestamps stay as written, since plain data has no kind for them.
    if (type == "str" || type == "timestamp") return PlainData(text);
    if (type == "null") {
        if (!is_null_text(text)) throw std::runtime_error("YAML value is not null: " + text);
        return PlainData(nullptr);
    }
    if (type == "bool") {
        if (!is_bool_text(text)) throw std::runtime_error("YAML value is not a boolean: " + text);
        return PlainData(construct_bool(text));
    }
    if (type == "int") {
        if (!is_int_text(text)) throw std::runtime_error("YAML value is not an integer: " + text);
        return construct_int(text);
    }
    if (type == "float") {
        // An explicit float tag also accepts integer spellings, so a tagged 3 becomes 3.0. The
        // stored integer may be signed or unsigned, and each must be read as its own type before
        // the conversion.
        if (is_int_text(text)) {
            PlainData integer = construct_int(text);
            return PlainData(integer.is_number_unsigned() ? static_cast<double>(integer.get<unsigned long long>())
                                                          : static_cast<double>(integer.get<long long>()));
        }
        if (!is_float_text(text)) {
            throw std::runtime_error("YAML value is not a floating-point number: " + text);
        }
        return construct_float(text);
    }
    not_plain("tag '" + tag + "'");
}

// Mapping keys are texts; other scalars become their text form, as a JSON writer would make them.
std::string key_text(const YAML::Node& key) {
    if (!key.IsScalar() && !key.IsNull()) not_plain("mapping key that is a sequence or mapping");
    // The key goes through the usual resolution first, so its text is that of the value and not
    // the spelling: an unquoted yes becomes "true" and 010 becomes "8".
    PlainData value = to_plain(key);
    return value.is_string() ? value.get<std::string>() : value.dump();
}

PlainData to_plain(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            // A node without content but with an explicit string tag is an empty text and not
            // null.
            if (is_core_tag(tag, "str")) return PlainData("");
            require_tag(tag, "null");
            return PlainData(nullptr);
        case YAML::NodeType::Scalar: return scalar_to_plain(node);
        case YAML::NodeType::Sequence: {
            require_tag(tag, "seq");
            PlainData result = PlainData::array();
            for (const auto& element : node) result.push_back(to_plain(element));
            return result;
        }
        case YAML::NodeType::Map: {
            require_tag(tag, "map");
            PlainData result = PlainData::object();
            // Keys with the same text share one entry and the later one wins, as with 1 and "1" in
            // the same mapping.
            for (const auto& entry : node) result[key_text(entry.first)] = to_plain(entry.second);
            return result;
        }
    }
    not_plain("node");
}

// A float as a plain scalar that reads back as a float (always with a point, a signed exponent).
std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // These fit easily into 64 characters, which is why the error code is ignored.
    std::array<char, 64> buffer;
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    std::string text(buffer.data(), end);
    std::size_t exponent = text.find('e');
    std::string mantissa = text.substr(0, exponent);
    // is_float_text insists on a point, so one is added before the exponent: 1e+22 is written as
    // 1.0e+22, and 3 as 3.0. Without it the value would be read back as a text or an integer.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return exponent == std::string::npos ? mantissa : mantissa + text.substr(exponent);
}

// Texts that a plain scalar would turn into another kind, or that other readers take as booleans.
bool needs_quotes(const std::string& text) {
    // The scans do not count these letters as booleans, so they need a test of their own.
    if (text == "y" || text == "Y" || text == "n" || text == "N") return true;
    return is_null_text(text) || is_bool_text(text) || is_int_text(text) ||
           is_float_text(text);
}

void emit_text(YAML::Emitter& out, const std::string& text) {
    if (needs_quotes(text)) {
        // The quoting applies to the next item alone. The text "010" is written in quotes, since
        // it would otherwise be read back as the integer 8.
        out << YAML::DoubleQuoted << text;
    } else {
        out << text;
    }
}

void emit(YAML::Emitter& out, const PlainData& data) {
    switch (data.type()) {
        case PlainData::value_t::null: out << YAML::Null; break;
        case PlainData::value_t::boolean: out << data.get<bool>(); break;
        case PlainData::value_t::number_integer: out << std::to_string(data.get<long long>()); break;
        case PlainData::value_t::number_unsigned: out << std::to_string(data.get<unsigned long long>()); break;
        case PlainData::value_t::number_float: out << float_text(data.get<double>()); break;
        case PlainData::value_t::string: emit_text(out, data.get<std::string>()); break;
        case PlainData::value_t::array:
            out << YAML::BeginSeq;
            for (const auto& element : data) emit(out, element);
            out << YAML::EndSeq;
            break;
        case PlainData::value_t::object:
            out << YAML::BeginMap;
            for (const auto& [key, value] : data.items()) {
                out << YAML::Key;
                // Keys follow the same quoting rule as values, so a key "yes" is read back as
                // "yes" and not as "true".
                emit_text(out, key);
                out << YAML::Value;
                emit(out, value);
            }
            out << YAML::EndMap;
            break;
        case PlainData::value_t::binary:
        case PlainData::value_t::discarded: throw std::invalid_argument("value is not plain data");
    }
    // The emitter records an error instead of throwing. Checking after each value stops the walk
    // at the first bad one, before its container goes on.
    if (!out.good()) throw std::runtime_error("cannot write YAML: " + out.GetLastError());
}

// True for null, false, zero, and an empty text, array or object; read_yaml_optional treats a file
// holding such a value like a missing one.
bool is_empty_like(const PlainData& value) {
    switch (value.type()) {
        case PlainData::value_t::null: return true;
        case PlainData::value_t::boolean: return !value.get<bool>();
        case PlainData::value_t::number_integer: return value.get<long long>() == 0;
        case PlainData::value_t::number_unsigned: return value.get<unsigned long long>() == 0;
        case PlainData::value_t::number_float: return value.get<double>() == 0.0;
        case PlainData::value_t::string: return value.get_ref<const std::string&>().empty();
        case PlainData::value_t::array:
        case PlainData::value_t::object: return value.empty();
        default: return false;
    }
}

// A hash state over one of OpenSSL's EVP digests.
class EvpHashState : public HashState {
public:
    explicit EvpHashState(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        // If this throws, the already built unique_ptr still frees the context. `md` is borrowed
        // and must outlive the constructor call.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
            throw std::runtime_error("cannot start digest");
        }
    }
    void update(std::string_view bytes) override {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("digest update failed");
    }
    std::string hexdigest() override {
        // Finishes a copy, so that the state can take more updates afterwards.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
        unsigned int size = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
            EVP_DigestFinal_ex(copy.get(), digest.data(), &size) != 1) {
            throw std::runtime_error("digest failed");
        }
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            // High half first, so the byte 0xAF becomes "af". Each byte gives two characters, and
            // the text is twice as long as the digest.
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xf];
        }
        return text;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

// Succeeds without change if the directory exists, also through a link. An empty path is refused
// as not found, and a path without a parent part is created in the current directory.
void create_missing_dir(const fs::path& path) {
    std::error_code ignored;
    if (fs::is_directory(path, ignored)) return;
    if (path.empty()) throw_errno("cannot create directory", path, ENOENT);
    // The last level is made here, so that an existing entry that is no directory is reported.
    if (path.has_parent_path() && path.parent_path() != path) {
        fs::path parent = path.parent_path();
        if (!fs::is_directory(parent, ignored)) fs::create_directories(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Saved at once, because the directory check below may overwrite errno. EEXIST with a
        // directory in place also covers another process creating it after the first check.
        const int err = errno;
        // A trailing slash leaves an empty last part whose parent is the directory itself.
        if (!(err == EEXIST && fs::is_directory(path, ignored))) throw_errno("cannot create directory", path, err);
    }
}

void create_missing_dirs(const std::string& path) {
    diagnostics().warning(
        "Using 'create_missing_dirs' with a string as argument is deprecated. Use 'create_missing_dir' instead.");
    create_missing_dirs(std::vector<fs::path>{fs::path(path)});
}

// Goes through the string overload and so gives the same warning.
void create_missing_dirs(const char* path) { create_missing_dirs(std::string(path)); }

void create_missing_dirs(const std::vector<fs::path>& paths) {
    // Stops at the first failure; directories created before it remain.
    for (const auto& path : paths) create_missing_dir(path);
}

void create_missing_dirs(std::initializer_list<fs::path> paths) {
    for (const auto& path : paths) create_missing_dir(path);
}

void write_into(std::string_view data, const fs::path& filename, std::string_view mode) {
    // Parsed before the file is opened, so an invalid mode leaves an existing file untouched.
    const OpenMode open_mode = parse_mode(mode);
    File file(filename, open_mode.flags);
    if (open_mode.binary) {
        file.write_all(data);
    } else {
        // Encoding comes after opening: if it throws in mode "w", the file has already been
        // emptied.
        file.write_all(process::encode_locale(std::string(data)));
    }
    file.close();
}

std::string read_file(const fs::path& filename, std::string_view mode) {
    const OpenMode open_mode = parse_mode(mode);
    File file(filename, open_mode.flags);
    std::string content = file.read_all();
    file.close();
    if (open_mode.binary) return content;
    // Line ends are unified after decoding and in text mode alone; binary mode has already
    // returned the bytes as stored.
    return translate_newlines(process::decode(content, process::Decoding::locale, "'" + filename.string() + "'"));
}

std::optional<std::string> read_file_optional(const fs::path& filename, std::string_view mode) {
    // The check and the read are separate steps, so a file that disappears in between makes
    // read_file throw instead of giving nullopt.
    if (!path_exists(filename)) return std::nullopt;
    return read_file(filename, mode);
}

std::string strip(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // Blanks inside the text stay. In "  a b " the first kept position is 2 and the last is 4,
    // which gives the length 4 - 2 + 1 = 3 and the result "a b".
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::vector<std::string> splitlines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t boundary = 0;  // length of the line end at i, 0 for none
        if (c == '\r') {
            // CR LF is one line end of two bytes; counted separately, it would add an empty line.
            boundary = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
            boundary = 1;
        } else if (text.substr(i, 2) == "\xc2\x85") {
            boundary = 2;  // U+0085
        } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
            boundary = 3;  // U+2028, U+2029
        }
        if (boundary == 0) {
            ++i;
            continue;
        }
        // The line end itself is left out. Two line ends in a row give an empty line, so "a\n\nb"
        // has three lines.
        lines.emplace_back(text.substr(start, i - start));
        i += boundary;
        start = i;
    }
    // Adds a last line that has no line end. A text that ends with one adds nothing here: "a\n" is
    // one line and an empty text has none.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::vector<std::string>> read_file_lines_optional(const fs::path& path) {
    if (!path_exists(path)) return std::nullopt;
    return splitlines(read_file(path));
}

PlainData read_yaml(const fs::path& filename) {
    const std::string text = read_file(filename);
    // Every document is loaded so that a second one can be noticed and refused instead of being
    // ignored.
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (documents.size() > 1) {
        throw std::runtime_error("expected a single document in the stream, but found another document: " +
                                 filename.string());
    }
    if (documents.empty()) return PlainData(nullptr);
    return to_plain(documents.front());
}

PlainData read_yaml_optional(const fs::path& filename) {
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) {
        const int err = errno;
        // Missing file, a path leading through something that is no directory, and a circle of
        // links all mean absent. Other errors, such as a lack of permission, are thrown, unlike in
        // read_file_optional.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return PlainData::object();
        throw_errno("cannot read the status of", filename, err);
    }
    PlainData value = read_yaml(filename);
    // A file holding [] or 0 gives an empty object as well. Other values pass through unchanged,
    // so the caller can still receive a list or a text.
    if (is_empty_like(value)) return PlainData::object();
    return value;
}

void write_yaml_into(const PlainData& data, const fs::path& filename) {
    write_text(filename, [&data] {
        YAML::Emitter out;
        emit(out, data);
        std::string text = out.c_str();
        text += '\n';
        return text;
    });
}

void write_json_into(const PlainData& data, const fs::path& filename) {
    // Written on a single line with no line break at the end, unlike the YAML form.
    write_text(filename, [&data] { return data.dump(); });
}

HashFactory evp_hash(std::string name) {
    // Looked up when the factory is made, so an unknown name fails here and not at the first hash.
    // OpenSSL owns the digest description, and nothing has to be freed.
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) throw std::invalid_argument("unknown digest: " + name);
    // Each call gives a fresh state, so one factory can serve many files.
    return [md] { return std::make_unique<EvpHashState>(md); };
}

HashFactory md5() { return evp_hash("md5"); }

std::string hash_of_file(const fs::path& file, const HashFactory& hash_function) {
    std::unique_ptr<HashState> state = hash_function();
    File input(file, O_RDONLY | O_CLOEXEC);
    for (;;) {
        // Reads in pieces, so memory use does not grow with the file. An empty file gets no update
        // and yields the digest of empty input.
        std::string piece = input.read_some(4096);
        if (piece.empty()) break;
        state->update(piece);
    }
    input.close();
    return state->hexdigest();
}

std::string expand_user(const std::string& path) {
    // A tilde counts only as the first character; elsewhere the path is returned as it is.
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/', 1);
    // The name lies between the tilde and the first slash: for "~user/x" the slash is at 5, so 4
    // characters are taken. For "~" or "~/x" it is empty, which means the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* value = std::getenv("HOME")) {
            home = value;
        } else if (const struct passwd* entry = ::getpwuid(::getuid())) {
            home = entry->pw_dir;
        } else {
            return path;
        }
    } else if (const struct passwd* entry = ::getpwnam(user.c_str())) {
        // Copied straight away, because later lookups may overwrite the entry. An unknown user
        // leaves the path unexpanded.
        home = entry->pw_dir;
    } else {
        return path;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // With "/" as home, "~/x" must give "/x" and not "//x", while "~" alone keeps the slash.
    if (home == "/" && slash != std::string::npos) home.clear();
    return home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// The tilde is resolved here, but a relative path is resolved on entering, against the directory
// that is current by then.
ChangeDirectory::ChangeDirectory(const fs::path& new_path) : new_path_(expand_user(new_path.string())) {}

void ChangeDirectory::enter() {
    // Saved before the change, since the old directory cannot be asked for afterwards. The current
    // directory belongs to the whole process, so relative paths in other threads move with it.
    // Entering twice overwrites the saved path.
    saved_path_ = fs::current_path().string();
    if (::chdir(new_path_.c_str()) != 0) throw_errno("cannot change directory", new_path_, errno);
}

void ChangeDirectory::exit() {
    // The saved path is kept after leaving, so this test catches a missing enter but not a second
    // exit.
    if (!saved_path_) throw std::logic_error("ChangeDirectory left before it was entered");
    if (::chdir(saved_path_->c_str()) != 0) throw_errno("cannot change back to directory", *saved_path_, errno);
}

}  // namespace kvt_py::io_util
