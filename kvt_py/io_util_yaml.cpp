// io_util's YAML files: plain scalars resolved as YAML 1.1 does (without timestamps), documents read
// into plain data and plain data written as a document.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_open_file.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;
using detail::throw_errno;
using detail::write_text;

namespace {

// The scalar patterns are matched by scans of one pass: a scalar is file content of any length, and
// a backtracking matcher recurses once per character.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether every character of `text` is `digit` or "_", with at least `fewest` of them.
bool all_digits_or_underscores(std::string_view text, bool (*digit)(char), std::size_t fewest = 0) {
    // Underscores count toward `fewest`. With the default of 0 an empty text passes, which lets
    // callers hand over the part after a first digit even when that digit stood alone, as in "7".
    if (text.size() < fewest) return false;
    for (char c : text) {
        if (c != '_' && !digit(c)) return false;
    }
    return true;
}

// Strips one sign at most, so "--1" leaves "-1", which the later test for a leading digit rejects.
// The result is a view into the caller's characters, not a copy.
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
        // A group has one or two digits and stays below 60: ":7" and ":59" pass, ":60" and ":123"
        // fail. Underscores are not allowed here, unlike in the part before the first colon.
        if (digits == 0 || digits > 2 || (digits == 2 && text[0] > '5')) return false;
        text.remove_prefix(digits);
    }
    return true;
}

// [0-9][0-9_]* followed by sexagesimal groups, for the base-60 forms; `text` without a sign.
bool sexagesimal(std::string_view text, bool first_digit_nonzero) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Integers ask for a nonzero first digit, floats do not. So "0:30" matches neither number
    // pattern and stays text, while "0:30.5" is a float.
    if (!is_digit(text[0]) || (first_digit_nonzero && text[0] == '0')) return false;
    return all_digits_or_underscores(text.substr(1, colon - 1), is_digit) &&
           sexagesimal_groups(text.substr(colon));
}

// An exponent [eE][-+][0-9]+ making up the whole of `text`, or an empty `text`.
bool optional_exponent(std::string_view text) {
    // The empty case lets callers pass whatever follows the fraction without checking first
    // whether an exponent is there.
    if (text.empty()) return true;
    // The sign is compulsory: "1.0e+5" is a float, but "1.0e5" fails here and ends up as text.
    if (text.size() < 3 || (text[0] != 'e' && text[0] != 'E') || (text[1] != '-' && text[1] != '+'))
        return false;
    for (char c : text.substr(2)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// "~", "null", "Null", "NULL" or the empty text.
bool is_null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Only these exact spellings count, so "yEs" stays text. The single letters y and n are not in the
// list either; needs_quotes deals with them when writing.
bool is_bool_text(std::string_view text) {
    for (std::string_view word : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                                  "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
        if (text == word) return true;
    }
    return false;
}

// [-+]? followed by 0b[01_]+, 0[0-7_]+, 0, [1-9][0-9_]*, 0x[0-9a-fA-F_]+ or [1-9][0-9_]*(:[0-5]?[0-9])+.
bool is_int_text(std::string_view text) {
    const std::string_view r = without_sign(text);
    if (r.empty()) return false;
    // The prefixed forms come before the test for a leading zero, which would otherwise judge
    // "0b1" and "0x1f" as octal and refuse them.
    if (r.starts_with("0b") && all_digits_or_underscores(r.substr(2), is_binary_digit, 1)) return true;
    if (r.starts_with("0x") && all_digits_or_underscores(r.substr(2), is_hex_digit, 1)) return true;
    // After a leading zero only octal digits may follow: "012" is an integer (10), while "08" is
    // not one and, having no point, resolves to text.
    if (r[0] == '0') return r.size() == 1 || all_digits_or_underscores(r.substr(1), is_octal_digit);
    if (!is_digit(r[0])) return false;
    return all_digits_or_underscores(r.substr(1), is_digit) || sexagesimal(r, true);
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?, \.[0-9_]+([eE][-+][0-9]+)?,
// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*, [-+]?\.(inf|Inf|INF) or \.(nan|NaN|NAN).
bool is_float_text(std::string_view text) {
    // Compared with the sign still in place, so "-.nan" is not a float. Infinity is compared after
    // the sign is removed and may carry one.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    const std::string_view r = without_sign(text);
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    const std::size_t point = r.find('.');
    // A float needs a point, so "1e+5" is text. For the same reason no text can match both the
    // integer and the float pattern.
    if (point == std::string_view::npos) return false;
    const std::string_view whole = r.substr(0, point);
    const std::string_view rest = r.substr(point + 1);
    if (whole.empty()) {
        // Only the unsigned form may start with the point, and it needs a digit after it.
        if (r.size() != text.size()) return false;
        // When there is no "e", find_first_of returns npos and the minimum turns that into the
        // length, leaving an empty remainder for optional_exponent.
        const std::size_t fraction = std::min(rest.find_first_of("eE"), rest.size());
        return all_digits_or_underscores(rest.substr(0, fraction), is_digit, 1) &&
               optional_exponent(rest.substr(fraction));
    }
    if (!is_digit(whole[0])) return false;
    if (all_digits_or_underscores(whole.substr(1), is_digit)) {
        const std::size_t fraction = std::min(rest.find_first_of("eE"), rest.size());
        // The fraction may be empty here, because a digit already stands before the point: "1."
        // and "1.e+5" both match.
        return all_digits_or_underscores(rest.substr(0, fraction), is_digit) &&
               optional_exponent(rest.substr(fraction));
    }
    // The base-60 form takes no exponent: "1:30.5" matches, "1:30.5e+1" does not, because the "e"
    // is neither digit nor underscore.
    return sexagesimal(whole, false) && all_digits_or_underscores(rest, is_digit);
}

// Being [[noreturn]], it can end a function that returns a value, as scalar_to_plain and to_plain
// do.
[[noreturn]] void not_plain(const std::string& what) {
    throw std::runtime_error("YAML " + what + " is not plain data");
}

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

// Picks the signed type whenever the value fits and the unsigned one only for positive values
// above 9223372036854775807. Code that reads the number back can rely on this: an unsigned kind
// means it is too large for long long. `text` serves only the error message.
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
    // The magnitude 9223372036854775808 does not fit in long long, so it cannot be converted and
    // then negated like the smaller ones. The minimum is returned directly, and anything further
    // below zero is refused.
    if (magnitude == static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) {
        return PlainData(std::numeric_limits<long long>::min());
    }
    throw std::runtime_error("YAML integer out of range: " + text);
}

// Digits must come without sign, underscores or base prefix, since from_chars takes none of these
// for an unsigned value. It may also stop early without an error, so the end pointer is compared
// to make sure the whole text was used.
unsigned long long parse_magnitude(const std::string& digits, int base, const std::string& text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::runtime_error("YAML integer out of range: " + text);
    }
    return value;
}

// Expects a text that is_int_text has accepted, and its callers check that first. Underscores go
// before the sign and the base are looked at, so the later steps see only digits, colons and a
// prefix.
PlainData construct_int(const std::string& text) {
    std::string digits = without_underscores(text);
    const bool negative = take_sign(digits);
    if (digits.find(':') != std::string::npos) {
        // Base 60: "1:30" is 90.
        unsigned long long value = 0;
        std::size_t start = 0;
        // Each round multiplies the sum by 60 and adds the next part: "1:30:15" goes 1, 90, 5415.
        // In the last round `colon` is npos, and substr then takes everything that is left.
        for (;;) {
            std::size_t colon = digits.find(':', start);
            unsigned long long part = parse_magnitude(digits.substr(start, colon - start), 10, text);
            // Tests for overflow before computing: value * 60 + part fits exactly when value is at
            // most (max - part) / 60, rounded down. Testing afterwards would be too late, since
            // unsigned arithmetic wraps silently.
            if (value > (std::numeric_limits<unsigned long long>::max() - part) / 60) {
                throw std::runtime_error("YAML integer out of range: " + text);
            }
            value = value * 60 + part;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return make_integer(negative, value, text);
    }
    if (digits.rfind("0b", 0) == 0)
        return make_integer(negative, parse_magnitude(digits.substr(2), 2, text), text);
    if (digits.rfind("0x", 0) == 0)
        return make_integer(negative, parse_magnitude(digits.substr(2), 16, text), text);
    // The size test keeps a lone "0" out of the octal branch. The leading zero can stay in the
    // digits, as it adds nothing: "012" in base 8 is 10.
    if (digits.size() > 1 && digits[0] == '0')
        return make_integer(negative, parse_magnitude(digits, 8, text), text);
    return make_integer(negative, parse_magnitude(digits, 10, text), text);
}

PlainData construct_float(const std::string& text) {
    std::string digits = without_underscores(text);
    const bool negative = take_sign(digits);
    // The sign is kept as a factor and applied to the finished value. That gives "-0.0" its
    // negative zero and makes a minus cover a whole base-60 sum, not just its first part.
    const double sign = negative ? -1.0 : 1.0;
    std::string lower;
    for (char c : digits) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".inf") return PlainData(sign * std::numeric_limits<double>::infinity());
    if (lower == ".nan") return PlainData(std::numeric_limits<double>::quiet_NaN());
    auto parse = [&text](const std::string& part) {
        double value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars reports overflow and underflow with the same error and leaves `value`
        // untouched, so strtod is asked for the actual limit value.
        if (ec == std::errc::result_out_of_range) {
            return std::strtod(part.c_str(), nullptr);  // overflow to infinity, underflow to zero
        }
        if (ec != std::errc() || end != part.data() + part.size()) {
            throw std::runtime_error("YAML value is not a floating-point number: " + text);
        }
        return value;
    };
    if (digits.find(':') != std::string::npos) {
        // Same scheme as in construct_int, but the last part may carry a fraction: "1:30.5" gives
        // 1 * 60 + 30.5 = 90.5.
        double value = 0;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = digits.find(':', start);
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

// Any spelling not listed gives false, so is_bool_text must have accepted the text first.
bool construct_bool(const std::string& text) {
    return text == "yes" || text == "Yes" || text == "YES" || text == "true" || text == "True" ||
           text == "TRUE" || text == "on" || text == "On" || text == "ON";
}

// The value of an untagged plain scalar.
PlainData resolve_plain(const std::string& text) {
    if (is_null_text(text)) return PlainData(nullptr);
    if (is_bool_text(text)) return PlainData(construct_bool(text));
    if (is_int_text(text)) return construct_int(text);
    if (is_float_text(text)) return construct_float(text);
    // What matches no pattern stays text unchanged, for example a date such as 2001-12-14.
    return PlainData(text);
}

// The prefix that "!!" stands for by default, so a value tagged !!int arrives with this text
// followed by "int".
constexpr std::string_view core_tag = "tag:yaml.org,2002:";

// Whether `tag` is the core schema's tag of `kind` ("str", "seq", ...).
bool is_core_tag(std::string_view tag, std::string_view kind) {
    // The length test comes first so that prefix and kind cannot overlap or leave a gap. Together
    // the three tests equal comparing with the joined text, without building it.
    return tag.size() == core_tag.size() + kind.size() && tag.starts_with(core_tag) && tag.ends_with(kind);
}

// Refuses a collection or null tagged with anything but a non-specific tag or the core tag of `kind`.
void require_tag(const std::string& tag, std::string_view kind) {
    if (tag.empty() || tag == "?" || tag == "!" || is_core_tag(tag, kind)) return;
    not_plain("tag '" + tag + "'");
}

// Declared ahead because key_text calls it, and it calls key_text in turn for mappings.
PlainData to_plain(const YAML::Node& node);

PlainData scalar_to_plain(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    // yaml-cpp gives quoted and block scalars the tag "!", so a quoted "12" stays text while a
    // plain 12 is resolved to a number.
    if (tag == "!") return PlainData(text);
    if (tag == "?" || tag.empty()) return resolve_plain(text);
    if (!tag.starts_with(core_tag)) not_plain("tag '" + tag + "'");
    const std::string_view type = std::string_view(tag).substr(core_tag.size());
    // Plain data has no kind for dates, so a value tagged as a timestamp keeps its text, without a
    // check of its form.
    if (type == "str" || type == "timestamp") return PlainData(text);
    if (type == "null") {
        // An explicit tag is a demand, not a hint: a text that does not fit its tag raises an
        // error instead of falling back to text. The boolean, integer and float branches do the
        // same.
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
        // The float tag also accepts integer forms and converts them: !!float 12 gives 12.0 and
        // !!float 1:30 gives 90.0. The number must be fetched by the kind make_integer chose, or a
        // value above the long long maximum would come out wrong.
        if (is_int_text(text)) {
            PlainData integer = construct_int(text);
            return PlainData(integer.is_number_unsigned()
                                 ? static_cast<double>(integer.get<unsigned long long>())
                                 : static_cast<double>(integer.get<long long>()));
        }
        if (!is_float_text(text)) {
            throw std::runtime_error("YAML value is not a floating-point number: " + text);
        }
        return construct_float(text);
    }
    // Reached by other tags under the core prefix, such as !!binary.
    not_plain("tag '" + tag + "'");
}

// Mapping keys are texts; other scalars become their text form, as a JSON writer would make them.
std::string key_text(const YAML::Node& key) {
    // Null passes the test too, so the key ~ becomes "null". Keys are resolved like values before
    // they turn into text: 0x10 becomes "16" and yes becomes "true".
    if (!key.IsScalar() && !key.IsNull()) not_plain("mapping key that is a sequence or mapping");
    PlainData value = to_plain(key);
    // A string is returned as it is, because dump() would wrap it in quotes.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Recurses once per nesting level and builds new values throughout, so an alias yields its own
// copy of the data it refers to.
PlainData to_plain(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            // A node tagged !!str without content means the empty text, not null.
            if (is_core_tag(tag, "str")) return PlainData("");
            require_tag(tag, "null");
            return PlainData(nullptr);
        case YAML::NodeType::Scalar:
            return scalar_to_plain(node);
        case YAML::NodeType::Sequence: {
            require_tag(tag, "seq");
            PlainData result = PlainData::array();
            for (const auto& element : node) result.push_back(to_plain(element));
            return result;
        }
        case YAML::NodeType::Map: {
            require_tag(tag, "map");
            PlainData result = PlainData::object();
            // Keys that differ in YAML can share one text, such as 1 and "1". They then land on
            // the same entry, and the one visited last wins.
            for (const auto& entry : node) result[key_text(entry.first)] = to_plain(entry.second);
            return result;
        }
    }
    not_plain("node");
}

// A float as a plain scalar that reads back as a float (always with a point, a signed exponent).
std::string float_text(double value) {
    // NaN and infinity are handled first because to_chars would write them as "nan" and "inf",
    // which read back as text.
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    std::array<char, 64> buffer;
    // Without a precision, to_chars writes the shortest form that reads back as the same double.
    // That takes at most 24 characters, so the buffer cannot run out and the error code can be
    // ignored.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    std::string text(buffer.data(), end);
    std::size_t exponent = text.find('e');
    std::string mantissa = text.substr(0, exponent);
    // The point goes into the mantissa, before any exponent: 5 becomes "5.0" and 1e+20 becomes
    // "1.0e+20". Without it is_float_text would not recognise the result.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return exponent == std::string::npos ? mantissa : mantissa + text.substr(exponent);
}

// Texts that a plain scalar would turn into another kind, or that other readers take as booleans.
bool needs_quotes(const std::string& text) {
    if (text == "y" || text == "Y" || text == "n" || text == "N") return true;
    // Uses the same tests as the reader, so the two stay in step: a form added to resolve_plain
    // through these functions is quoted here as well. The text "012", for example, would otherwise
    // read back as the number 10.
    return is_null_text(text) || is_bool_text(text) || is_int_text(text) || is_float_text(text);
}

void emit_text(YAML::Emitter& out, const std::string& text) {
    if (needs_quotes(text)) {
        // DoubleQuoted applies only to the next value written. In the other branch the emitter
        // still adds quotes on its own where the characters require them.
        out << YAML::DoubleQuoted << text;
    } else {
        out << text;
    }
}

void emit(YAML::Emitter& out, const PlainData& data) {
    switch (data.type()) {
        case PlainData::value_t::null:
            out << YAML::Null;
            break;
        case PlainData::value_t::boolean:
            out << data.get<bool>();
            break;
        case PlainData::value_t::number_integer:
            // Numbers go out as ready-made strings directly, not through emit_text, which would
            // see a number form and quote it.
            out << std::to_string(data.get<long long>());
            break;
        case PlainData::value_t::number_unsigned:
            out << std::to_string(data.get<unsigned long long>());
            break;
        case PlainData::value_t::number_float:
            // Formatting here instead of passing the double keeps the digits and the point
            // independent of the emitter's own float settings.
            out << float_text(data.get<double>());
            break;
        case PlainData::value_t::string:
            emit_text(out, data.get<std::string>());
            break;
        case PlainData::value_t::array:
            out << YAML::BeginSeq;
            for (const auto& element : data) emit(out, element);
            out << YAML::EndSeq;
            break;
        case PlainData::value_t::object:
            out << YAML::BeginMap;
            for (const auto& [key, value] : data.items()) {
                out << YAML::Key;
                // Keys need the same quoting as values: an unquoted key "0x10" would be resolved
                // on reading and come back as "16".
                emit_text(out, key);
                out << YAML::Value;
                emit(out, value);
            }
            out << YAML::EndMap;
            break;
        case PlainData::value_t::binary:
        case PlainData::value_t::discarded:
            throw std::invalid_argument("value is not plain data");
    }
    // The emitter records errors instead of throwing them. Since emit is recursive, this check
    // runs after each nested value too, so a failure surfaces close to where it arose.
    if (!out.good()) throw std::runtime_error("cannot write YAML: " + out.GetLastError());
}

// True for null, false, zero, and empty texts, arrays and objects. Negative zero counts as zero;
// NaN does not.
bool is_empty_like(const PlainData& value) {
    switch (value.type()) {
        case PlainData::value_t::null:
            return true;
        case PlainData::value_t::boolean:
            return !value.get<bool>();
        case PlainData::value_t::number_integer:
            return value.get<long long>() == 0;
        case PlainData::value_t::number_unsigned:
            return value.get<unsigned long long>() == 0;
        case PlainData::value_t::number_float:
            return value.get<double>() == 0.0;
        case PlainData::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case PlainData::value_t::array:
        case PlainData::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

}  // namespace

PlainData read_yaml(const fs::path& filename) {
    const std::string text = read_file(filename);
    // LoadAll is used because Load would return the first document and silently pass over the
    // rest.
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (documents.size() > 1) {
        throw std::runtime_error("expected a single document in the stream, but found another document: " +
                                 filename.string());
    }
    // An empty file has no documents at all and reads as null.
    if (documents.empty()) return PlainData(nullptr);
    return to_plain(documents.front());
}

// Returns an empty object for a missing file and for one whose content is empty-like, so a file
// holding just 0 or false gives an empty object as well. Other content is returned as read and
// need not be a mapping.
PlainData read_yaml_optional(const fs::path& filename) {
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) {
        // errno is saved at once, since a later call could overwrite it. A missing file, a path
        // that runs through a non-directory and a loop of links all count as absent; other
        // failures, such as denied permission, are raised.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return PlainData::object();
        throw_errno("cannot read the status of", filename, err);
    }
    PlainData value = read_yaml(filename);
    if (is_empty_like(value)) return PlainData::object();
    return value;
}

void write_yaml_into(const PlainData& data, const fs::path& filename) {
    write_text(filename, [&data] {
        YAML::Emitter out;
        emit(out, data);
        // Copies the text out, as the emitter owns its buffer and is destroyed when the lambda
        // returns. The emitter ends without a line break, so one is added.
        std::string text = out.c_str();
        text += '\n';
        return text;
    });
}

}  // namespace kvt_py::io_util
