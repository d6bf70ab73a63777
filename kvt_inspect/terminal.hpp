// The inspection report on standard output, and the counts of the results that failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kvt_inspect/evaluate.hpp"
#include "kvt_inspect/result.hpp"

namespace kvt_inspect::terminal {

// Prints `marker`, a blank and `name`, then ": " and the text form of `msg` when it is shown (not
// absent, false, zero or empty), the whole line in `color` when one is given.
void print_feedback(std::string_view name, const kvt_plugins::Value& msg,
                    const std::optional<std::string>& color, std::string_view marker);

// The line of one result.
void print_result(std::string_view name, const Result& result);

// Consumes `results` to its end, printing the module names and result lines while text output is on,
// and returns (count_bad, count_error). A failure that leaves the stream passes unchanged.
std::pair<int, int> print_results_and_count_bad_and_error(evaluate::ResultStream results);

}  // namespace kvt_inspect::terminal

namespace kvt_inspect {
using terminal::print_results_and_count_bad_and_error;
}  // namespace kvt_inspect
