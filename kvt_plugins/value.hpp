// The values that checks return and expectations hold, with the two forms in which reports show them
// (text form and quoted form) and their equality, ordering and membership rules.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kvt_plugins::value {

// A comparison, membership test or length asked of values that have none: a text ordered against a
// number, "in" on an integer, the length of an absent value.
class TypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The kinds of value. `date_time` counts as derived from `date` (a date with a time is a date), which
// only `is_of_kind` looks at; equality and ordering keep the two apart.
enum class Kind { none, boolean, integer, text, date, date_time, list, tuple, mapping, type };

// The kind's name as reports show it: "NoneType", "bool", "int", "str", "date", "datetime", "list",
// "tuple", "dict", "type".
std::string_view kind_name(Kind kind);

// True when `kind` is `desired` or a kind derived from it.
bool is_of_kind(Kind kind, Kind desired);

// A calendar date without zone. Build it with make_date to have it checked.
struct Date {
    int year = 1;
    int month = 1;
    int day = 1;
    auto operator<=>(const Date&) const = default;
};

// A date and time without zone, to the microsecond. Build it with make_date_time to have it checked.
struct DateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    auto operator<=>(const DateTime&) const = default;

    Date date() const { return {year, month, day}; }
    std::chrono::local_time<std::chrono::microseconds> to_local_time() const;
    // Throws std::invalid_argument outside the years 1 to 9999.
    static DateTime from_local_time(std::chrono::local_time<std::chrono::microseconds> time);
    // The machine's local date and time now, with its fraction of a second.
    static DateTime now();
};

// Throw std::invalid_argument for a day that the calendar does not have, a year outside 1 to 9999, or
// a time of day outside 00:00:00.000000 to 23:59:59.999999.
Date make_date(int year, int month, int day);
DateTime make_date_time(int year, int month, int day, int hour, int minute, int second = 0,
                        int microsecond = 0);

struct Value;

// A sequence shown in square brackets.
struct List {
    std::vector<Value> items;
};

// A sequence shown in parentheses; one element shows a comma after it.
struct Tuple {
    std::vector<Value> items;
};

// Keys and values in insertion order; equality ignores the order.
struct Mapping {
    std::vector<std::pair<Value, Value>> items;
};

// A kind used as a value, for `expect_type`.
struct TypeTag {
    Kind kind;
};

struct Value;

// An integer type other than bool and char (a character is no number).
template <typename I>
concept WholeNumber = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>;

// A type that makes a value; checked where it is used, once Value is complete.
template <typename T>
concept ValueSource = std::constructible_from<Value, const T&>;

// One value: absent, boolean, integer, text (UTF-8), date, date and time, list, tuple, mapping or kind.
struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::string, Date, DateTime, List, Tuple,
                                 Mapping, TypeTag>;
    Storage data;

    Value() = default;
    Value(std::nullopt_t) {}
    Value(bool b) : data(b) {}
    template <WholeNumber I>
    Value(I i) : data(static_cast<std::int64_t>(i)) {}
    // No floating-point kind, and a character is no text: refused rather than turned into a boolean.
    template <std::floating_point F>
    Value(F) = delete;
    Value(char) = delete;
    Value(const char* s) : data(std::string(s)) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(Date d) : data(d) {}
    Value(DateTime t) : data(t) {}
    Value(List l) : data(std::move(l)) {}
    Value(Tuple t) : data(std::move(t)) {}
    Value(Mapping m) : data(std::move(m)) {}
    Value(TypeTag t) : data(t) {}
    // A list of the elements.
    template <ValueSource T>
    Value(const std::vector<T>& items) : data(List{}) {
        auto& list = std::get<List>(data);
        list.items.reserve(items.size());
        for (const auto& item : items) list.items.emplace_back(item);
    }
    // Absent, or the contained value.
    template <ValueSource T>
    Value(const std::optional<T>& maybe) {
        if (maybe) *this = Value(*maybe);
    }

    Kind kind() const;
    bool is_none() const { return std::holds_alternative<std::monostate>(data); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(data);
    }
    // Throws std::bad_variant_access when the value is of another kind.
    template <typename T>
    const T& as() const {
        return std::get<T>(data);
    }
};

// Shorthands for building sequences in place: list({1, "a"}), tuple({1}).
inline Value list(std::vector<Value> items) { return List{std::move(items)}; }
inline Value tuple(std::vector<Value> items) { return Tuple{std::move(items)}; }
inline Value type_of(Kind kind) { return TypeTag{kind}; }

// "None", "True"/"False", digits, the text itself, "2021-01-09", "2021-01-09 12:00:00[.000001]"; lists,
// tuples and mappings show their elements' quoted forms.
std::string text_form(const Value& value);

// As text_form, but a text stands in single quotes (backslash, quote and control characters escaped)
// and dates in their constructor forms "date(2021, 1, 9)" and "datetime(2021, 1, 9, 12, 0)".
std::string quoted_form(const Value& value);

// Integers and booleans compare with their own kind, other values by kind and content; values of
// different kinds are unequal. Mappings are equal when they hold the same keys with equal values.
bool operator==(const Value& a, const Value& b);

// Orders numbers, booleans, texts (by code point), dates, dates with time, and lists or tuples of the
// same kind (element by element). Throws TypeError for any other pair; `op` ("<", ">=", ...) names
// the comparison in the message.
std::strong_ordering compare(const Value& a, const Value& b, std::string_view op = "<");
bool less(const Value& a, const Value& b);
bool less_equal(const Value& a, const Value& b);
bool greater(const Value& a, const Value& b);
bool greater_equal(const Value& a, const Value& b);

// True when `element` is in `container`: a run of characters of a text, an element of a list or
// tuple, a key of a mapping. Throws TypeError for other containers and for a non-text in a text.
bool contains(const Value& container, const Value& element);

// Characters of a text (code points), elements of a list, tuple or mapping; throws TypeError for
// other kinds.
std::size_t length(const Value& value);

// Whether a report line shows the value: not when it is absent, false, zero, or an empty text, list,
// tuple or mapping.
bool is_shown(const Value& value);

}  // namespace kvt_plugins::value

namespace kvt_plugins {
using value::Value;
}  // namespace kvt_plugins
