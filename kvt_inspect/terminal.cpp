/*
 * Draws results from the stream one at a time, counts the Bad and Error ones and, while text
 * output is on, prints a line for each node before asking for the next. Counting does not depend
 * on printing.
 */
#include "kvt_inspect/terminal.hpp"

#include <iostream>

#include "kvt_cli/to_user.hpp"
#include "kvt_inspect/context.hpp"

namespace kvt_inspect::terminal {

void print_feedback(std::string_view name, const kvt_plugins::Value& msg,
                    const std::optional<std::string>& color, std::string_view marker) {
    std::string line = std::string(marker) + " " + std::string(name);
    if (kvt_plugins::value::is_shown(msg)) line += ": " + kvt_plugins::value::text_form(msg);
    // Colouring comes last so that it covers marker, name and value; an empty colour name counts
    // as none.
    if (color && !color->empty()) line = kvt_cli::to_user::colored(line, *color);
    // Flushed at once, so that a log or pipe shows each check as it finishes.
    std::cout << line << '\n' << std::flush;
}

void print_result(std::string_view name, const Result& result) {
    print_feedback(name, result.value(), result.color(), result.marker());
}

std::pair<int, int> print_results_and_count_bad_and_error(evaluate::ResultStream results) {
    int count_bad = 0;
    int count_error = 0;
    while (auto node = results.next()) {
        // Read anew for each node, after the stream has produced it, so a change made during
        // evaluation takes effect at once.
        const bool text_output = context::create_text_output();
        const std::string name = text_output ? node->display_name() : std::string();
        if (node->result) {
            // The casts also match derived kinds; Good, Neutral and Skipped raise neither count.
            if (dynamic_cast<const Bad*>(node->result.get())) {
                ++count_bad;
            } else if (dynamic_cast<const Error*>(node->result.get())) {
                ++count_error;
            }
            if (text_output) print_result(name, *node->result);
        } else if (text_output) {
            // A node without a result stands for a module and gets its bare name as a heading.
            std::cout << name << '\n' << std::flush;
        }
    }
    return {count_bad, count_error};
}

}  // namespace kvt_inspect::terminal
