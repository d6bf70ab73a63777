/*
 * Gives each result kind its fixed colour and marker by passing them to the Result constructor,
 * which stores them beside the value. The text and printable forms are built from these on every
 * call.
 */
#include "kvt_inspect/result.hpp"

namespace kvt_inspect::result {

Result::Result(Value value, std::optional<std::string> color, std::string marker)
    : value_(std::move(value)), color_(std::move(color)), marker_(std::move(marker)) {}

std::string Result::text_form() const { return kvt_plugins::value::text_form(value_) + "(" + marker_ + ")"; }

// The kind's name comes from a virtual call, so a derived class without its own kind_name prints
// under its parent's name.
std::string Result::printable_form() const {
    return std::string(kind_name()) + "(" + kvt_plugins::value::quoted_form(value_) + ")";
}

Good::Good(Value value) : Result(std::move(value), "green", "\u2713") {}

Neutral::Neutral(Value value) : Result(std::move(value), std::nullopt, "\u2022") {}

std::string Neutral::text_form() const { return kvt_plugins::value::text_form(value()); }

Bad::Bad(Value value) : Result(std::move(value), "red", "\u2717") {}

Skipped::Skipped(Value value) : Result(std::move(value), "grey", "\u2205") {}

Error::Error(Value value) : Result(std::move(value), "blue", "\u2620") {}

// The text is made from the stored member because the parameter has been moved from by then; this
// relies on first_argument_ being declared before what_.
NotApplicable::NotApplicable(Value first_argument)
    : first_argument_(std::move(first_argument)), what_(kvt_plugins::value::text_form(*first_argument_)) {}

}  // namespace kvt_inspect::result
