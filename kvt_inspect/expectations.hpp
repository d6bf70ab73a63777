// Expectations that a check's author states next to the check. Each factory returns a decorator that
// keeps an analyser with the check; the analyser turns the check's value into Good, Bad or Neutral.
//
//     KVT_CHECK(plugin_module, ca_certificate_package_version, expect_ge(20210119)) { ... }
//
// Expected texts are made when the factory runs (at the module's load); nothing is validated then. A
// predicate that cannot be answered (an ordering between kinds that have none, membership in a value
// that is no container) throws kvt_plugins::value::TypeError from the analyser.
#pragma once

#include <functional>
#include <string>

#include "kvt_inspect/result.hpp"
#include "kvt_plugins/plugin.hpp"
#include "kvt_plugins/value.hpp"

namespace kvt_inspect::expectations {

using kvt_plugins::AnyFunc;
using kvt_plugins::DecoratorRT;
using kvt_plugins::Value;
using kvt_plugins::value::Kind;

// A predicate on the check's value.
using Predicate = std::function<bool(const Value&)>;

// The analyser judges a value v: with `is_unused`, Neutral "No expectation, value is: " and v's text
// form (the predicate is not asked); when `pred` holds, Good with v's text form; otherwise Bad with
// v's quoted form, a blank, "is not " when `prepend_is_not`, and `expected_text`.
DecoratorRT _expect(Predicate pred, std::string expected_text, bool prepend_is_not = true,
                    bool is_unused = false);

// For these, an absent `expected_value` with `optional` leaves the expectation out of force (Neutral).
// v == expected: "= %s"
DecoratorRT expect_eq(Value expected_value, bool optional = false);
// v >= expected: "≥ %s"
DecoratorRT expect_ge(Value expected_value, bool optional = false);
// v <= expected: "≤ %s"
DecoratorRT expect_le(Value expected_value, bool optional = false);
// v > expected: "> %s"
DecoratorRT expect_gt(Value expected_value, bool optional = false);
// v < expected: "< %s"
DecoratorRT expect_lt(Value expected_value, bool optional = false);
// lower <= v, then v <= upper: "not in [lower, upper]" with text forms, no "is not ".
DecoratorRT expect_between(Value lower, Value upper);
// v is an element of expected: "in %s"
DecoratorRT expect_in(Value expected_value, bool optional = false);
// expected is an element of v: "does not contain %s", no "is not ".
DecoratorRT expect_contains(Value expected_value, bool optional = false);
// Some / every element of `expected_values` (a list, tuple, mapping or text) is in v; every element is
// tested. "does not contain any of " / "does not contain all of " with the text form of the values.
DecoratorRT expect_contains_any_of(Value expected_values, bool optional = false);
DecoratorRT expect_contains_all_of(Value expected_values, bool optional = false);
// The length of v is above 0: "is empty".
DecoratorRT expect_non_empty();
// v is of `desired_type` or a kind derived from it: "is not a " and the kind's name.
DecoratorRT expect_type(Kind desired_type);

}  // namespace kvt_inspect::expectations
