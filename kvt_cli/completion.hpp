// Shell completion of a parser's options and sub-commands, asked for by the installed bash script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvt_cli::argparser {
class ArgumentParser;
}

namespace kvt_cli::completion {

// When the completion script runs the program (_K4_CERT_COMPLETE is "bash", the command line up to the
// cursor in COMP_LINE and COMP_POINT), prints the candidates for the word being completed to standard
// output, one per line, and throws ExitRequest{0}. Otherwise returns at once.
void autocomplete(const argparser::ArgumentParser& parser);

// The candidates for the word at `point` (a byte offset, clamped to the line) of the command line `line`,
// whose first word is the program: the options of the parser in play when the word begins with "-",
// else its sub-command names (or its options when it has none to offer). The parser in play is the
// sub-parser of the last sub-command word before the cursor. Nothing while an option's value is completed.
std::vector<std::string> complete_bash(const argparser::ArgumentParser& parser, std::string_view line,
                                       std::size_t point);

}  // namespace kvt_cli::completion
