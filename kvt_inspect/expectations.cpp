/*
 * Builds decorators that judge a check's value. Each expect_ function packs a predicate and a text
 * for the bad case into _expect, which returns a decorator that sets the function's analyser.
 * Nothing is compared until that analyser is called with a value, and it then gives a Good, Bad or
 * Neutral result. The simple relations share expect_relation; the ones over several expected
 * values walk them with elements_of.
 */
#include "kvt_inspect/expectations.hpp"

#include <memory>
#include <utility>

namespace kvt_inspect::expectations {

namespace value = kvt_plugins::value;

// `expected_text` completes a sentence that starts with the actual value. With `prepend_is_not`, 3
// against "≥ 5" reads "3 is not ≥ 5"; without it the text has to carry its own negation.
DecoratorRT _expect(Predicate pred, std::string expected_text, bool prepend_is_not, bool is_unused) {
    kvt_plugins::Analyser analyse = [pred = std::move(pred), expected_text = std::move(expected_text),
                                     prepend_is_not, is_unused](const Value& v) -> ResultPtr {
        // Decided before the predicate runs, so an absent expected value is not compared with
        // anything.
        if (is_unused) return std::make_shared<Neutral>("No expectation, value is: " + value::text_form(v));
        if (pred(v)) return std::make_shared<Good>(value::text_form(v));
        return std::make_shared<Bad>(value::quoted_form(v) + " " + (prepend_is_not ? "is not " : "") +
                                     expected_text);
    };
    return [analyse = std::move(analyse)](AnyFunc& function) -> AnyFunc& {
        // Replaces an analyser set earlier, so of several expectations on one function the last
        // one applied counts.
        function.analyser = analyse;
        return function;
    };
}

namespace {

// None without `optional` is an expectation like others and is compared.
bool unused(const Value& expected, bool optional) { return expected.is_none() && optional; }

// The expectation that `holds(actual, expected)`, reported as `prefix` and the expected value's quoted
// form; absent with `optional` means no expectation at all.
DecoratorRT expect_relation(std::string prefix, Value expected, bool optional, bool prepend_is_not,
                            bool (*holds)(const Value& actual, const Value& expected)) {
    // This and the text must be worked out before `expected` is moved into the predicate.
    const bool is_unused = unused(expected, optional);
    std::string text = std::move(prefix) + value::quoted_form(expected);
    return _expect([e = std::move(expected), holds](const Value& v) { return holds(v, e); }, std::move(text),
                   prepend_is_not, is_unused);
}

// The elements of `values`, as iterating over it gives them: those of a list or tuple, the keys of a
// mapping, the characters of a text.
std::vector<Value> elements_of(const Value& values) {
    if (const auto* l = std::get_if<value::List>(&values.data)) return l->items;
    if (const auto* t = std::get_if<value::Tuple>(&values.data)) return t->items;
    if (const auto* m = std::get_if<value::Mapping>(&values.data)) {
        std::vector<Value> keys;
        for (const auto& item : m->items) keys.push_back(item.first);
        return keys;
    }
    if (const auto* s = std::get_if<std::string>(&values.data)) {
        std::vector<Value> characters;
        // Steps by UTF-8 characters: each takes its first byte and the continuation bytes
        // (10xxxxxx) after it. "é≥" is 2 + 3 bytes, giving i = 0 with n = 2, then i = 2 with n =
        // 3. n starts at 1, so the loop advances on malformed text too.
        for (std::size_t i = 0; i < s->size();) {
            std::size_t n = 1;
            while (i + n < s->size() && (static_cast<unsigned char>((*s)[i + n]) & 0xC0) == 0x80) ++n;
            characters.emplace_back(s->substr(i, n));
            i += n;
        }
        return characters;
    }
    // Reached when a value is judged, not when the expectation is built, because elements_of is
    // called inside the predicates.
    throw value::TypeError("'" + std::string(value::kind_name(values.kind())) + "' object is not iterable");
}

}  // namespace

DecoratorRT expect_eq(Value expected_value, bool optional) {
    return expect_relation("= ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return v == e; });
}

DecoratorRT expect_ge(Value expected_value, bool optional) {
    return expect_relation("\u2265 ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return value::greater_equal(v, e); });
}

DecoratorRT expect_le(Value expected_value, bool optional) {
    return expect_relation("\u2264 ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return value::less_equal(v, e); });
}

DecoratorRT expect_gt(Value expected_value, bool optional) {
    return expect_relation("> ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return value::greater(v, e); });
}

DecoratorRT expect_lt(Value expected_value, bool optional) {
    return expect_relation("< ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return value::less(v, e); });
}

DecoratorRT expect_between(Value lower, Value upper) {
    // Both bounds belong to the range. For 1 and 5, the value 7 reads "7 not in [1, 5]".
    std::string text = "not in [" + value::text_form(lower) + ", " + value::text_form(upper) + "]";
    return _expect([lower = std::move(lower), upper = std::move(upper)](
                       const Value& v) { return value::less_equal(lower, v) && value::less_equal(v, upper); },
                   std::move(text), false, false);
}

DecoratorRT expect_in(Value expected_value, bool optional) {
    // The expected value is the container here; expect_contains passes the two the other way
    // round.
    return expect_relation("in ", std::move(expected_value), optional, true,
                           [](const Value& v, const Value& e) { return value::contains(e, v); });
}

DecoratorRT expect_contains(Value expected_value, bool optional) {
    return expect_relation("does not contain ", std::move(expected_value), optional, false,
                           [](const Value& v, const Value& e) { return value::contains(v, e); });
}

DecoratorRT expect_contains_any_of(Value expected_values, bool optional) {
    const bool is_unused = unused(expected_values, optional);
    // Formed before the move into the predicate, which would leave nothing to print.
    std::string text = "does not contain any of " + value::text_form(expected_values);
    return _expect(
        [e = std::move(expected_values)](const Value& v) {
            bool any = false;
            // contains() stands left of ||, so it runs for each element even after a match, and a
            // failure on a later element still comes out. With no elements the answer is false,
            // hence Bad.
            for (const auto& element : elements_of(e)) any = value::contains(v, element) || any;
            return any;
        },
        std::move(text), false, is_unused);
}

DecoratorRT expect_contains_all_of(Value expected_values, bool optional) {
    const bool is_unused = unused(expected_values, optional);
    std::string text = "does not contain all of " + value::text_form(expected_values);
    return _expect(
        [e = std::move(expected_values)](const Value& v) {
            bool all = true;
            // As above, no element is skipped after a miss. With no elements the answer stays
            // true, hence Good.
            for (const auto& element : elements_of(e)) all = value::contains(v, element) && all;
            return all;
        },
        std::move(text), false, is_unused);
}

DecoratorRT expect_non_empty() {
    // A length of 1 is enough for Good.
    return _expect([](const Value& v) { return value::length(v) > 0; }, "is empty", false, false);
}

DecoratorRT expect_type(Kind desired_type) {
    // The text brings its own "is not", so none is prepended.
    std::string text = "is not a " + value::text_form(value::type_of(desired_type));
    return _expect([desired_type](const Value& v) { return value::is_of_kind(v.kind(), desired_type); },
                   std::move(text), false, false);
}

}  // namespace kvt_inspect::expectations
