// What a check ends in: a Result of one of five kinds, each with its colour and marker, and
// NotApplicable, the failure of a check that does not apply to the machine.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvt_plugins/value.hpp"
#include "kvt_py/printable_failure.hpp"

namespace kvt_inspect::result {

using kvt_plugins::Value;

// A value with the colour name and one-character marker of its report line. Results have identity
// and no equality; they are held through ResultPtr.
class Result {
  public:
    // Stores the three as they come; `color` absent means no colour.
    Result(Value value, std::optional<std::string> color, std::string marker);
    virtual ~Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    // The stored value itself, not its text form.
    const Value& value() const { return value_; }
    const std::optional<std::string>& color() const { return color_; }
    const std::string& marker() const { return marker_; }

    // The text form of the value followed by "(", the marker and ")".
    virtual std::string text_form() const;
    // "Good('7')": the kind's name and the value's quoted form, for diagnostics.
    std::string printable_form() const;
    virtual std::string_view kind_name() const { return "Result"; }

  private:
    Value value_;
    std::optional<std::string> color_;
    std::string marker_;
};

using ResultPtr = std::shared_ptr<const Result>;

// The value met the check's expectation: green "✓".
class Good : public Result {
  public:
    explicit Good(Value value);
    std::string_view kind_name() const override { return "Good"; }
};

// A value without expectation in force: no colour, "•". Its text form is the value's alone.
class Neutral : public Result {
  public:
    explicit Neutral(Value value);
    std::string text_form() const override;
    std::string_view kind_name() const override { return "Neutral"; }
};

// The value missed the check's expectation: red "✗".
class Bad : public Result {
  public:
    explicit Bad(Value value);
    std::string_view kind_name() const override { return "Bad"; }
};

// The check does not apply to the machine: grey "∅".
class Skipped : public Result {
  public:
    explicit Skipped(Value value);
    std::string_view kind_name() const override { return "Skipped"; }
};

// The check, or the judging of its value, failed: blue "☠".
class Error : public Result {
  public:
    explicit Error(Value value);
    std::string_view kind_name() const override { return "Error"; }
};

// Raised by a check that does not apply to the machine, as a rule with a message saying why.
class NotApplicable : public std::exception {
  public:
    NotApplicable() = default;
    explicit NotApplicable(Value first_argument);
    // What it was raised with; absent when raised without argument.
    const std::optional<Value>& first_argument() const { return first_argument_; }
    // The text form of the argument, or the empty text.
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    std::optional<Value> first_argument_;
    std::string what_;
};

// Implemented by a failure kind that shows itself in an Error result in a form of its own instead of
// its kind's name and message.
using PrintableFailure = kvt_py::printable_failure::PrintableFailure;

}  // namespace kvt_inspect::result

namespace kvt_inspect {
using result::Bad;
using result::Error;
using result::Good;
using result::Neutral;
using result::NotApplicable;
using result::PrintableFailure;
using result::Result;
using result::ResultPtr;
using result::Skipped;
}  // namespace kvt_inspect
