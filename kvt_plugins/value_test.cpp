/*
 * Checks Value and the functions around it against fixed tables: both display forms, date
 * checking, equality, ordering, membership, length and the rule for hiding empty-like values. Many
 * cases pass plain literals and rely on Value's implicit constructors, so a change to those
 * constructors can alter what is tested or stop the file from compiling. Loops over tables add a
 * label or the value itself to a failed expectation, because the line number alone does not tell
 * which row failed.
 */
#include "kvt_plugins/value.hpp"

#include <gtest/gtest.h>

namespace kvt_plugins::value {
namespace {

// One value with both of its expected forms; `what` is the label printed when the row fails.
struct FormCase {
    const char* what;
    Value value;
    std::string text;
    std::string quoted;
};

// Elements inside a list, tuple or mapping take their quoted form even in text_form, so container
// rows expect the same string twice. Plain texts and dates are where the two columns differ.
TEST(ValueForms, TextAndQuotedFormOfEveryKind) {
    // The rows for 0 and "0" belong together: both read 0 in text form, and the quotes are what
    // tells the text from the number. For the time of day, the quoted form drops seconds when both
    // seconds and microseconds are zero, but keeps a zero second before microseconds, as in (12,
    // 0, 0, 1500).
    const FormCase cases[] = {
        {"absent", Value(), "None", "None"},
        {"true", true, "True", "True"},
        {"false", false, "False", "False"},
        {"zero", 0, "0", "0"},
        {"negative", -42, "-42", "-42"},
        {"text", "abc", "abc", "'abc'"},
        {"empty text", "", "", "''"},
        {"text 0", "0", "0", "'0'"},
        {"quote and backslash escaped", "it's a\\b\n", "it's a\\b\n", "'it\\'s a\\\\b\\n'"},
        {"control character", std::string("a\x01"), std::string("a\x01"), "'a\\x01'"},
        {"non-ASCII unchanged", "\u2713", "\u2713", "'\u2713'"},
        {"date", make_date(2021, 1, 9), "2021-01-09", "date(2021, 1, 9)"},
        {"early year padded", make_date(33, 12, 31), "0033-12-31", "date(33, 12, 31)"},
        {"date and time at full minute", make_date_time(2021, 1, 9, 12, 0), "2021-01-09 12:00:00",
         "datetime(2021, 1, 9, 12, 0)"},
        {"with seconds", make_date_time(2021, 1, 9, 7, 5, 3), "2021-01-09 07:05:03",
         "datetime(2021, 1, 9, 7, 5, 3)"},
        {"with microseconds only", make_date_time(2021, 1, 9, 12, 0, 0, 1500), "2021-01-09 12:00:00.001500",
         "datetime(2021, 1, 9, 12, 0, 0, 1500)"},
        {"list of texts", list({"a", "c"}), "['a', 'c']", "['a', 'c']"},
        {"list from vector", std::vector<std::string>{"x"}, "['x']", "['x']"},
        {"empty list", list({}), "[]", "[]"},
        {"nested list", list({1, list({"b", Value()})}), "[1, ['b', None]]", "[1, ['b', None]]"},
        {"tuple", tuple({1, "a"}), "(1, 'a')", "(1, 'a')"},
        {"tuple of one", tuple({1}), "(1,)", "(1,)"},
        {"empty tuple", tuple({}), "()", "()"},
        {"mapping", Mapping{{{"k", 1}, {2, list({})}}}, "{'k': 1, 2: []}", "{'k': 1, 2: []}"},
        {"date in a list", list({make_date(2020, 2, 29)}), "[date(2020, 2, 29)]", "[date(2020, 2, 29)]"},
        {"type", type_of(Kind::integer), "int", "int"},
        {"optional without value", std::optional<int>(), "None", "None"},
        {"optional with value", std::optional<int>(3), "3", "3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_form(c.value), c.text) << c.what;
        EXPECT_EQ(quoted_form(c.value), c.quoted) << c.what;
    }
}

// Each rejected call is just past a limit: 2023 has no 29 February while 2024 does, the year
// starts at 1, the hour ends at 23 and the microsecond at 999999.
TEST(ValueDates, InvalidDatesAndTimesAreRejected) {
    EXPECT_NO_THROW(make_date(2024, 2, 29));
    EXPECT_THROW(make_date(2023, 2, 29), std::invalid_argument);
    EXPECT_THROW(make_date(2023, 13, 1), std::invalid_argument);
    EXPECT_THROW(make_date(0, 1, 1), std::invalid_argument);
    EXPECT_THROW(make_date_time(2023, 1, 1, 24, 0), std::invalid_argument);
    EXPECT_THROW(make_date_time(2023, 1, 1, 0, 0, 0, 1000000), std::invalid_argument);
}

// The 890 microseconds would be lost if either direction went through whole seconds or
// milliseconds.
TEST(ValueDates, LocalTimeRoundTrip) {
    const DateTime t = make_date_time(2021, 3, 4, 5, 6, 7, 890);
    EXPECT_EQ(DateTime::from_local_time(t.to_local_time()), t);
    EXPECT_EQ(t.date(), make_date(2021, 3, 4));
}

// An int and a long land in the same 64-bit integer, hence 5 equals 5L. Kinds are kept apart even
// where the contents look alike: 1 is not true, absent is not 0, and a date is not the midnight
// that begins it.
TEST(ValueEquality, NumbersByValueOtherKindsByKindAndContent) {
    EXPECT_EQ(Value(5), Value(5L));
    EXPECT_NE(Value(5), Value("5"));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(), Value(0));
    EXPECT_EQ(Value(), Value());
    EXPECT_EQ(list({1, "a"}), list({1, "a"}));
    EXPECT_NE(list({1}), tuple({1}));
    EXPECT_NE(Value(make_date(2021, 1, 9)), Value(make_date_time(2021, 1, 9, 0, 0)));
    // Mappings ignore the order of their items.
    EXPECT_EQ(Value(Mapping{{{"a", 1}, {"b", 2}}}), Value(Mapping{{{"b", 2}, {"a", 1}}}));
    EXPECT_NE(Value(Mapping{{{"a", 1}}}), Value(Mapping{{{"a", 2}}}));
}

// A list that is the beginning of another comes first, so [1] is less than [1, 0]. The row with
// "z" checks a character beyond ASCII: U+007A must come before U+00E4.
TEST(ValueOrdering, WithinOrderedKinds) {
    EXPECT_TRUE(less(3, 5));
    EXPECT_TRUE(greater_equal(5, 5));
    EXPECT_TRUE(less("B", "a"));  // by code point: upper case first
    EXPECT_TRUE(less("z", "\u00e4"));
    EXPECT_TRUE(less(make_date(2020, 12, 31), make_date(2021, 1, 1)));
    EXPECT_TRUE(greater(make_date_time(2021, 1, 1, 0, 0, 0, 1), make_date_time(2021, 1, 1, 0, 0)));
    EXPECT_TRUE(less(list({1, 2}), list({1, 3})));
    EXPECT_TRUE(less(list({1}), list({1, 0})));
    EXPECT_TRUE(less_equal(tuple({"a"}), tuple({"a"})));
    // Only the first differing pair needs an ordering.
    EXPECT_TRUE(less(list({1, "a"}), list({2, 0})));
}

// Two empty mappings are equal and still cannot be ordered. In the last row the leading 1s are
// equal, so the comparison goes on to "a" against 2 and must throw there.
TEST(ValueOrdering, KindsWithoutOrderingFail) {
    struct Case {
        Value a;
        Value b;
    };
    const Case cases[] = {
        {"a", 1},
        {Value(), 1},
        {list({1}), tuple({1})},
        {make_date(2021, 1, 1), make_date_time(2021, 1, 1, 0, 0)},
        {Mapping{}, Mapping{}},
        {list({1, "a"}), list({1, 2})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(less(c.a, c.b), TypeError) << text_form(c.a) << " < " << text_form(c.b);
    }
    // The message carries the operator of the function that was called, here ">=", and the kinds
    // in argument order. FAIL is reached if nothing is thrown, which would otherwise pass
    // unnoticed.
    try {
        greater_equal("MISSING", 20210119);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "'>=' not supported between instances of 'str' and 'int'");
    }
}

// An empty text is contained in a text, and "ac" is not in "abc" because the characters must be
// adjacent. A wrong kind of container or element is an error and not a plain false.
TEST(ValueMembership, TextsListsTuplesMappings) {
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_TRUE(contains("abc", "bc"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_FALSE(contains("abc", "ac"));
    EXPECT_TRUE(contains(list({"a", "c"}), "c"));
    EXPECT_FALSE(contains(list({"abc"}), "b"));  // elements, not runs of characters
    EXPECT_TRUE(contains(tuple({1, 2}), 2));
    EXPECT_TRUE(contains(Mapping{{{"k", 1}}}, "k"));
    EXPECT_FALSE(contains(Mapping{{{"k", 1}}}, 1));  // keys only
    EXPECT_THROW(contains(Value(), 1), TypeError);
    EXPECT_THROW(contains(5, 5), TypeError);
    EXPECT_THROW(contains("abc", 1), TypeError);
}

TEST(ValueLength, ContainersHaveLengthsOthersFail) {
    EXPECT_EQ(length(""), 0u);
    EXPECT_EQ(length("\u2713a"), 2u);
    EXPECT_EQ(length(list({1, 2})), 2u);
    EXPECT_EQ(length(Mapping{{{"k", 1}}}), 1u);
    EXPECT_THROW(length(5), TypeError);
    EXPECT_THROW(length(Value()), TypeError);
}

// A list holding a zero is shown since it is not empty, and the text "0" is shown although the
// number 0 is hidden. Dates have no empty value, so even the earliest one is shown.
TEST(ValueShown, EmptyLikeValuesAreHidden) {
    for (const Value& hidden :
         {Value(), Value(false), Value(0), Value(""), list({}), tuple({}), Value(Mapping{})}) {
        EXPECT_FALSE(is_shown(hidden)) << quoted_form(hidden);
    }
    for (const Value& shown : {Value(true), Value(-1), Value("0"), list({0}), Value(make_date(1, 1, 1)),
                               Value(make_date_time(1, 1, 1, 0, 0))}) {
        EXPECT_TRUE(is_shown(shown)) << quoted_form(shown);
    }
}

// The relation runs one way: a date with time passes as a date, but a plain date does not pass as
// one with time.
TEST(ValueKinds, DateWithTimeCountsAsDate) {
    EXPECT_TRUE(is_of_kind(Kind::date_time, Kind::date));
    EXPECT_FALSE(is_of_kind(Kind::date, Kind::date_time));
    EXPECT_FALSE(is_of_kind(Kind::boolean, Kind::integer));
    EXPECT_EQ(Value("x").kind(), Kind::text);
}

}  // namespace
}  // namespace kvt_plugins::value
