/*
 * Implements the operations on the dynamic Value: checked dates and times, kind names, two printed
 * forms, equality, ordering, containment, length and truthiness. Most of them select on the
 * alternative held in `data`, and containers recurse through the same functions for their
 * elements. Equality across different alternatives is plainly false, whereas ordering across them
 * throws TypeError. Date-times built by the conversions and by the clock pass through
 * make_date_time, so its range checks cover them too.
 */
#include "kvt_plugins/value.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kvt_plugins::value {

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::none:
            return "NoneType";
        case Kind::boolean:
            return "bool";
        case Kind::integer:
            return "int";
        case Kind::text:
            return "str";
        case Kind::date:
            return "date";
        case Kind::date_time:
            return "datetime";
        case Kind::list:
            return "list";
        case Kind::tuple:
            return "tuple";
        case Kind::mapping:
            return "dict";
        case Kind::type:
            return "type";
    }
    // Reached only by a number cast to Kind that matches no case above.
    return "object";
}

// The relation runs one way: a date_time is accepted where a date is desired, but a date is not
// accepted as a date_time.
bool is_of_kind(Kind kind, Kind desired) {
    return kind == desired || (kind == Kind::date_time && desired == Kind::date);
}

namespace {

void check_date(int year, int month, int day) {
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // Year and month are tested first, so a failing ok() below can only be due to the day.
    if (year < 1 || year > 9999) throw std::invalid_argument(fmt::format("year {} is out of range", year));
    if (month < 1 || month > 12) throw std::invalid_argument("month must be in 1..12");
    // ok() knows the month lengths and leap years: 2024-02-29 passes and 2023-02-29 throws. The
    // separate test for days below 1 is needed because chrono's day keeps only a small unsigned
    // number, in which a negative int could turn into a valid day.
    if (day < 1 || !ymd.ok()) throw std::invalid_argument("day is out of range for month");
}

}  // namespace

Date make_date(int year, int month, int day) {
    check_date(year, month, day);
    return {year, month, day};
}

DateTime make_date_time(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    check_date(year, month, day);
    if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59");
    // 60 is refused, so a leap second cannot be represented; now() clamps for this reason.
    if (second < 0 || second > 59) throw std::invalid_argument("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999)
        throw std::invalid_argument("microsecond must be in 0..999999");
    return {year, month, day, hour, minute, second, microsecond};
}

// Pure calendar arithmetic on the fields: no time zone is consulted, so the result is a wall-clock
// reading and not an instant.
std::chrono::local_time<std::chrono::microseconds> DateTime::to_local_time() const {
    using namespace std::chrono;
    const local_days days{year_month_day{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}}};
    return days + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond};
}

DateTime DateTime::from_local_time(std::chrono::local_time<std::chrono::microseconds> time) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970 as well.
    // One microsecond before the epoch becomes day -1 plus 23:59:59.999999; truncation would give
    // day 0 and a negative remainder.
    const auto days = floor<std::chrono::days>(time);
    const year_month_day ymd{days};
    const hh_mm_ss<microseconds> tod{time - days};
    // Going through make_date_time means that a time outside the years 1 to 9999 throws
    // std::invalid_argument.
    return make_date_time(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                          static_cast<int>(static_cast<unsigned>(ymd.day())),
                          static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                          static_cast<int>(tod.seconds().count()),
                          static_cast<int>(tod.subseconds().count()));
}

DateTime DateTime::now() {
    using namespace std::chrono;
    // The clock is read once and both the seconds and the microseconds are taken from this
    // reading. Two readings could straddle a second and pair the old second with the new fraction.
    const auto now = floor<microseconds>(system_clock::now());
    const std::time_t seconds_now = system_clock::to_time_t(floor<seconds>(now));
    std::tm local{};
    localtime_r(&seconds_now, &local);
    const int micro = static_cast<int>((now - floor<seconds>(now)).count());
    // std::tm counts years from 1900 and months from 0. Its seconds may reach 60 at a leap second,
    // which make_date_time would reject, hence the clamp to 59.
    return make_date_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          std::min(local.tm_sec, 59), micro);
}

// Maps the held alternative to its Kind by exact type, so a bool is never taken for an integer. An
// alternative added to the variant needs a branch here, or the lambda would end without returning.
Kind Value::kind() const {
    return std::visit(
        [](const auto& v) -> Kind {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return Kind::none;
            if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
            if constexpr (std::is_same_v<T, std::int64_t>) return Kind::integer;
            if constexpr (std::is_same_v<T, std::string>) return Kind::text;
            if constexpr (std::is_same_v<T, Date>) return Kind::date;
            if constexpr (std::is_same_v<T, DateTime>) return Kind::date_time;
            if constexpr (std::is_same_v<T, List>) return Kind::list;
            if constexpr (std::is_same_v<T, Tuple>) return Kind::tuple;
            if constexpr (std::is_same_v<T, Mapping>) return Kind::mapping;
            if constexpr (std::is_same_v<T, TypeTag>) return Kind::type;
        },
        data);
}

namespace {

// Escapes the backslash and the single quote, so that the closing quote stays unambiguous, and
// writes control characters visibly. The text a'b becomes 'a\'b'.
std::string quote_text(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The comparison uses the unsigned value: where char is signed, bytes of UTF-8
                // sequences are negative and would pass as control characters. An escape byte, 27,
                // is written as \x1b.
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '\'';
    return out;
}

// Elements take the quoted form even when the container itself is being shown by text_form, so the
// integer 1 and the text "1" remain distinguishable inside a list.
std::string join_quoted(const std::vector<Value>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_form(items[i]);
    }
    return out;
}

// The form shared by both: everything but texts and dates shows the same either way.
std::string common_form(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "None";
            if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
            if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
            if constexpr (std::is_same_v<T, List>) return "[" + join_quoted(v.items) + "]";
            if constexpr (std::is_same_v<T, Tuple>) {
                // A single element gets a trailing comma, as in (1,), to set the tuple apart from
                // a parenthesised value. The empty tuple shows as ().
                return "(" + join_quoted(v.items) + (v.items.size() == 1 ? ",)" : ")");
            }
            if constexpr (std::is_same_v<T, Mapping>) {
                std::string out = "{";
                // Entries appear in stored order, so two mappings that compare equal can print
                // differently.
                for (std::size_t i = 0; i < v.items.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += quoted_form(v.items[i].first) + ": " + quoted_form(v.items[i].second);
                }
                return out + "}";
            }
            if constexpr (std::is_same_v<T, TypeTag>) return std::string(kind_name(v.kind));
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Date> ||
                          std::is_same_v<T, DateTime>) {
                return {};  // not reached: handled by the callers
            }
        },
        value.data);
}

}  // namespace

// Gives the plain form, with a text returned as it is. Texts and dates must be handled before
// common_form, which has no real result for them.
std::string text_form(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value.data)) return *s;
    if (const auto* d = std::get_if<Date>(&value.data))
        return fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day);
    if (const auto* t = std::get_if<DateTime>(&value.data)) {
        std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day,
                                      t->hour, t->minute, t->second);
        // The fraction is left out when zero and otherwise padded to six digits: 500 microseconds
        // show as ".000500", since without padding they would read as half a second.
        if (t->microsecond != 0) out += fmt::format(".{:06}", t->microsecond);
        return out;
    }
    return common_form(value);
}

std::string quoted_form(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value.data)) return quote_text(*s);
    if (const auto* d = std::get_if<Date>(&value.data))
        return fmt::format("date({}, {}, {})", d->year, d->month, d->day);
    if (const auto* t = std::get_if<DateTime>(&value.data)) {
        std::string out =
            fmt::format("datetime({}, {}, {}, {}, {}", t->year, t->month, t->day, t->hour, t->minute);
        // Arguments are positional, so a zero second must be written whenever microseconds follow.
        // 09:05:00 on 2023-03-11 gives datetime(2023, 3, 11, 9, 5); with 500 microseconds it gives
        // datetime(2023, 3, 11, 9, 5, 0, 500).
        if (t->second != 0 || t->microsecond != 0) out += fmt::format(", {}", t->second);
        if (t->microsecond != 0) out += fmt::format(", {}", t->microsecond);
        return out + ")";
    }
    return common_form(value);
}

namespace {

// Scans for the key with Value equality. A null `expected` asks only whether the key is present;
// otherwise the first entry with that key decides.
bool mapping_has(const Mapping& m, const Value& key, const Value* expected) {
    for (const auto& [k, v] : m.items) {
        if (k == key) return expected == nullptr || v == *expected;
    }
    return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    // Values of different alternatives are unequal without conversion: true differs from 1, and a
    // date from a date-time at midnight. The test also guarantees that std::get below finds the
    // type it asks for.
    if (a.data.index() != b.data.index()) return false;
    return std::visit(
        [&b](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b.data);
            if constexpr (std::is_same_v<T, std::monostate>) return true;
            if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) return x.items == y.items;
            if constexpr (std::is_same_v<T, Mapping>) {
                // With equal sizes it is enough to look up each entry of one side in the other, so
                // the order of entries does not matter: {'a': 1, 'b': 2} equals {'b': 2, 'a': 1}.
                if (x.items.size() != y.items.size()) return false;
                return std::all_of(x.items.begin(), x.items.end(),
                                   [&y](const auto& kv) { return mapping_has(y, kv.first, &kv.second); });
            }
            if constexpr (std::is_same_v<T, TypeTag>) return x.kind == y.kind;
            // The earlier returns do not keep this branch from being compiled for their types, so
            // those types are excluded explicitly. What remains compares directly.
            if constexpr (!std::is_same_v<T, std::monostate> && !std::is_same_v<T, List> &&
                          !std::is_same_v<T, Tuple> && !std::is_same_v<T, Mapping> &&
                          !std::is_same_v<T, TypeTag>) {
                return x == y;
            }
        },
        a.data);
}

namespace {

[[noreturn]] void not_ordered(const Value& a, const Value& b, std::string_view op) {
    throw TypeError(fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                kind_name(a.kind()), kind_name(b.kind())));
}

std::strong_ordering compare_items(const std::vector<Value>& x, const std::vector<Value>& y,
                                   std::string_view op) {
    // The first pair of elements that differ decides; only that pair needs an ordering.
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Equal pairs are skipped without being ordered, so [None, 1] < [None, 2] works although
        // None has no order. [1, 'a'] < [1, 2] throws, because the deciding pair mixes kinds.
        if (!(x[i] == y[i])) return compare(x[i], y[i], op);
    }
    // When one sequence is a prefix of the other, the shorter one is less: [1, 2] comes before [1,
    // 2, 0].
    return x.size() <=> y.size();
}

}  // namespace

// Gives a three-way result for values of the same alternative. `op` has no influence on the
// result; it is passed down so that an error from a nested element still names the operator first
// used.
std::strong_ordering compare(const Value& a, const Value& b, std::string_view op) {
    if (a.data.index() != b.data.index()) not_ordered(a, b, op);
    return std::visit(
        [&](const auto& x) -> std::strong_ordering {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b.data);
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, Date> || std::is_same_v<T, DateTime>) {
                return x <=> y;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // char_traits<char> compares as unsigned char: UTF-8 byte order is code point order.
                const int c = x.compare(y);
                return c < 0 ? std::strong_ordering::less
                             : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
            } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
                return compare_items(x.items, y.items, op);
            } else {
                // None, mappings and types have no order, so comparing them throws even when both
                // sides are equal, also for "<=" and ">=".
                not_ordered(a, b, op);
            }
        },
        a.data);
}

// Each of the four wrappers passes its own operator's spelling for the error message and tests the
// sign of the shared three-way result.
bool less(const Value& a, const Value& b) { return compare(a, b, "<") < 0; }
bool less_equal(const Value& a, const Value& b) { return compare(a, b, "<=") <= 0; }
bool greater(const Value& a, const Value& b) { return compare(a, b, ">") > 0; }
bool greater_equal(const Value& a, const Value& b) { return compare(a, b, ">=") >= 0; }

bool contains(const Value& container, const Value& element) {
    if (const auto* s = std::get_if<std::string>(&container.data)) {
        const auto* needle = std::get_if<std::string>(&element.data);
        if (needle == nullptr) {
            throw TypeError(fmt::format("'in <string>' requires string as left operand, not {}",
                                        kind_name(element.kind())));
        }
        // Finds a substring and not just a single character; an empty needle is found in every
        // text.
        return s->find(*needle) != std::string::npos;
    }
    if (const auto* l = std::get_if<List>(&container.data)) {
        // Uses Value equality, so an element of another kind simply does not match and no error is
        // thrown.
        return std::find(l->items.begin(), l->items.end(), element) != l->items.end();
    }
    if (const auto* t = std::get_if<Tuple>(&container.data)) {
        return std::find(t->items.begin(), t->items.end(), element) != t->items.end();
    }
    // Only keys are searched, not the values stored under them.
    if (const auto* m = std::get_if<Mapping>(&container.data)) return mapping_has(*m, element, nullptr);
    throw TypeError(fmt::format("argument of type '{}' is not iterable", kind_name(container.kind())));
}

// Gives characters for a text and elements or entries for a container. An "é" stored as the bytes
// C3 A9 counts as 1, since A9 masked with C0 is 80 and is skipped. Other kinds throw TypeError.
std::size_t length(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value.data)) {
        // Count the characters: every byte but UTF-8 continuation bytes starts one.
        return static_cast<std::size_t>(std::count_if(
            s->begin(), s->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    if (const auto* l = std::get_if<List>(&value.data)) return l->items.size();
    if (const auto* t = std::get_if<Tuple>(&value.data)) return t->items.size();
    if (const auto* m = std::get_if<Mapping>(&value.data)) return m->items.size();
    throw TypeError(fmt::format("object of type '{}' has no len()", kind_name(value.kind())));
}

// Treats none, false, zero and empty texts or containers as not shown. The contents do not matter:
// a list holding only None is shown, and so is a negative integer.
bool is_shown(const Value& value) {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return false;
            if constexpr (std::is_same_v<T, bool>) return v;
            if constexpr (std::is_same_v<T, std::int64_t>) return v != 0;
            if constexpr (std::is_same_v<T, std::string>) return !v.empty();
            if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple> || std::is_same_v<T, Mapping>) {
                return !v.items.empty();
            }
            if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, DateTime> ||
                          std::is_same_v<T, TypeTag>) {
                // Dates, date-times and types have no empty state, so they always count as shown.
                return true;
            }
        },
        value.data);
}

}  // namespace kvt_plugins::value
