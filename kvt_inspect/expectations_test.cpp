/*
 * Tables of expectation, value, result kind and text are run through one path: a decorator is
 * applied to a throwaway check, and the analyser it leaves there judges the value. Exact texts are
 * compared, so a change of wording, quoting or sign in the expectations shows up here as a
 * failure. Predicates that cannot be answered have a test of their own, because they throw instead
 * of giving a result.
 */
#include "kvt_inspect/expectations.hpp"

#include <gtest/gtest.h>

namespace kvt_inspect::expectations {
namespace {

using kvt_plugins::PluginFunction;
using kvt_plugins::value::list;
using kvt_plugins::value::make_date;
using kvt_plugins::value::make_date_time;
using kvt_plugins::value::Mapping;
using kvt_plugins::value::tuple;
using kvt_plugins::value::TypeError;

enum class K { good, bad, neutral };

// The three kinds are siblings under Result, so the order of the casts does not matter. Any other
// kind, such as Skipped or Error, records a test failure and still returns neutral, since a
// non-void function cannot use the fatal ASSERT macros.
K kind_of(const Result& r) {
    if (dynamic_cast<const Good*>(&r)) return K::good;
    if (dynamic_cast<const Bad*>(&r)) return K::bad;
    EXPECT_NE(dynamic_cast<const Neutral*>(&r), nullptr);
    return K::neutral;
}

// The result that `decorator` gives for `value` once applied to a check.
ResultPtr judge(const DecoratorRT& decorator, const Value& value) {
    // The body is never called here; the value to judge goes straight to the analyser.
    PluginFunction check("check", "m", 1, [](const kvt_plugins::Kwargs&) { return Value(); });
    // Applying the decorator matters for its side effect on check, so it must come before the
    // analyser is used; the returned reference is not needed.
    decorator(check);
    return check.analyser(value);
}

struct Case {
    const char* what;
    DecoratorRT decorator;
    Value value;
    K kind;
    std::string text;
};

// A mismatch is recorded under the row's name and the loop goes on, but an exception from judge
// ends the whole table. Rows expected to throw therefore cannot be listed in these tables.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto result = judge(c.decorator, c.value);
        EXPECT_EQ(kind_of(*result), c.kind) << c.what;
        // The result holds text, not the judged value: for expect_ge(5) and the integer 7 it is
        // the text "7".
        EXPECT_EQ(result->value(), Value(c.text)) << c.what;
    }
}

TEST(Expectations, ExampleTable) {
    run({
        {"ge miss", expect_ge(5), 3, K::bad, "3 is not \u2265 5"},
        {"ge hit", expect_ge(5), 7, K::good, "7"},
        {"eq text", expect_eq("100644"), "MISSING", K::bad, "'MISSING' is not = '100644'"},
        {"contains on list", expect_contains("b"), list({"a", "c"}), K::bad,
         "['a', 'c'] does not contain 'b'"},
        {"non-empty", expect_non_empty(), "", K::bad, "'' is empty"},
        {"between", expect_between(1, 10), 15, K::bad, "15 not in [1, 10]"},
        {"in", expect_in(list({1, 2})), 3, K::bad, "3 is not in [1, 2]"},
        {"optional eq", expect_eq(Value(), true), 5, K::neutral, "No expectation, value is: 5"},
    });
}

TEST(Expectations, EveryFactoryBothWays) {
    // Equality sits on the edge of each ordering: 5 passes expect_le(5) but fails expect_gt(5) and
    // expect_lt(5). In the type rows a date with time counts as a date, while a boolean does not
    // count as an integer.
    run({
        {"eq hit", expect_eq(5), 5, K::good, "5"},
        {"le hit", expect_le(5), 5, K::good, "5"},
        {"le miss", expect_le(5), 6, K::bad, "6 is not \u2264 5"},
        {"gt hit", expect_gt(5), 6, K::good, "6"},
        {"gt miss on equal", expect_gt(5), 5, K::bad, "5 is not > 5"},
        {"lt hit", expect_lt(5), 4, K::good, "4"},
        {"lt miss", expect_lt(5), 5, K::bad, "5 is not < 5"},
        {"between hit on bound", expect_between(1, 10), 10, K::good, "10"},
        {"between texts unquoted", expect_between("a", "z"), "~", K::bad, "'~' not in [a, z]"},
        {"in text", expect_in("abc"), "bc", K::good, "bc"},
        {"contains run of characters", expect_contains("b"), "abc", K::good, "abc"},
        {"contains key", expect_contains("k"), Mapping{{{"k", 1}}}, K::good, "{'k': 1}"},
        {"any of hit", expect_contains_any_of(list({"x", "b"})), "abc", K::good, "abc"},
        {"any of miss", expect_contains_any_of(list({"x", "y"})), list({"a"}), K::bad,
         "['a'] does not contain any of ['x', 'y']"},
        {"all of hit", expect_contains_all_of(tuple({"a", "b"})), "abc", K::good, "abc"},
        {"all of miss", expect_contains_all_of(list({"a", "x"})), "abc", K::bad,
         "'abc' does not contain all of ['a', 'x']"},
        {"non-empty hit", expect_non_empty(), list({0}), K::good, "[0]"},
        {"type hit", expect_type(Kind::integer), 5, K::good, "5"},
        {"type miss", expect_type(Kind::text), 5, K::bad, "5 is not a str"},
        {"date with time is a date", expect_type(Kind::date), make_date_time(2021, 1, 9, 12, 0), K::good,
         "2021-01-09 12:00:00"},
        {"boolean is not an integer", expect_type(Kind::integer), true, K::bad, "True is not a int"},
    });
}

TEST(Expectations, AbsentExpectedValue) {
    // The optional flag has an effect only together with an absent expected value. With
    // expect_eq(3, true) the value 4 is still Bad, and without the flag an absent value is
    // compared like any other.
    run({
        {"optional: any value neutral, even one that cannot be compared", expect_ge(Value(), true), "text",
         K::neutral, "No expectation, value is: text"},
        {"optional contains", expect_contains_any_of(Value(), true), 1, K::neutral,
         "No expectation, value is: 1"},
        {"not optional: absent equals absent", expect_eq(Value()), Value(), K::good, "None"},
        {"not optional: 5 is not None", expect_eq(Value()), 5, K::bad, "5 is not = None"},
        {"an expected value with optional is in force", expect_eq(3, true), 4, K::bad, "4 is not = 3"},
    });
}

TEST(Expectations, DatesShowConstructorFormWhenBadIsoWhenGood) {
    const auto test_time = make_date_time(2024, 5, 6, 7, 8, 9, 10);
    // Bad uses the quoted form and Good the text form, so the same kind of value looks different
    // in the two. The quoted form drops trailing zero parts: midnight ends after the minutes,
    // while test_time shows all seven numbers.
    run({
        {"lt bad", expect_lt(test_time), make_date_time(2025, 1, 1, 0, 0), K::bad,
         "datetime(2025, 1, 1, 0, 0) is not < datetime(2024, 5, 6, 7, 8, 9, 10)"},
        {"gt good", expect_gt(test_time), make_date_time(2025, 1, 1, 0, 0, 30), K::good,
         "2025-01-01 00:00:30"},
        {"date ge", expect_ge(make_date(2024, 5, 6)), make_date(2024, 5, 5), K::bad,
         "date(2024, 5, 5) is not \u2265 date(2024, 5, 6)"},
    });
}

TEST(Expectations, EmptyValueListsDecideWithoutTests) {
    // With no elements, "all" holds and "any" does not. The value 5 is no container, yet nothing
    // throws because no membership is ever tested.
    run({
        {"all of nothing", expect_contains_all_of(list({})), 5, K::good, "5"},
        {"any of nothing", expect_contains_any_of(list({})), 5, K::bad, "5 does not contain any of []"},
    });
}

TEST(Expectations, UnanswerablePredicatesFail) {
    struct Failing {
        const char* what;
        DecoratorRT decorator;
        Value value;
    };
    const Failing cases[] = {
        {"text against number", expect_ge(20210119), "MISSING"},
        {"absent against number", expect_lt(5), Value()},
        {"absent expected, not optional", expect_gt(Value()), 5},
        {"membership in absent", expect_in(Value()), 1},
        {"membership in a number", expect_contains(1), 5},
        {"length of a number", expect_non_empty(), 5},
        {"values not iterable", expect_contains_all_of(Value()), "abc"},
        {"between, lower comparison", expect_between(1, 10), "x"},
        // The lower comparison fails first, so the upper bound's kind never matters.
        {"between, upper only reached when lower holds", expect_between(1, "z"), 5},
    };
    // Only TypeError satisfies the check; another exception type, or a normal result, fails the
    // row.
    for (const auto& c : cases) EXPECT_THROW(judge(c.decorator, c.value), TypeError) << c.what;
    // Here 10 <= 5 is already false, so 5 is never compared with "z" and the result is Bad. With a
    // lower bound of 1 the first comparison holds, the second one is reached, and it throws.
    EXPECT_EQ(kind_of(*judge(expect_between(10, "z"), 5)), K::bad);
}

TEST(Expectations, AnyAndAllOfTestEveryValue) {
    // An element after the deciding one still fails the predicate: nothing is skipped.
    EXPECT_THROW(judge(expect_contains_any_of(list({"a", 1})), "abc"), TypeError);
    // "x" is not in "abc", which already settles "all of" as false, but the number 1 is still
    // tested against the text and throws.
    EXPECT_THROW(judge(expect_contains_all_of(list({"x", 1})), "abc"), TypeError);
}

TEST(Expectations, DecoratorKeepsTheFunctionAndLastAnalyserWins) {
    PluginFunction check("check", "m", 1, [](const kvt_plugins::Kwargs&) { return Value(7); });
    AnyFunc& same = expect_eq(1)(check);
    EXPECT_EQ(&same, &check);
    // The first decorator expected 1, which would make the check's 7 Bad. Good below shows that
    // this second analyser replaced it rather than being combined with it.
    expect_eq(7)(check);
    EXPECT_EQ(kind_of(*check.analyser(check())), K::good);
    // Decorating leaves the check's own return value alone; judging happens only through the
    // analyser.
    EXPECT_EQ(check(), Value(7));
}

TEST(Expectations, CustomExpectation) {
    // The predicate in the last row throws std::logic_error when called, which would escape judge
    // and fail the test, so a Neutral result proves it was not asked.
    run({
        {"prepend off", _expect([](const Value&) { return false; }, "odd", false), 1, K::bad, "1 odd"},
        {"prepend on", _expect([](const Value&) { return false; }, "odd"), 1, K::bad, "1 is not odd"},
        {"unused never asks",
         _expect([](const Value&) -> bool { throw std::logic_error("asked"); }, "x", true, true), 2,
         K::neutral, "No expectation, value is: 2"},
    });
}

}  // namespace
}  // namespace kvt_inspect::expectations
