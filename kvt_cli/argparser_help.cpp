// How a parser shows itself: the usage line, which error lines repeat, and the help.

#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <sstream>

#include "kvt_cli/argparser.hpp"

namespace kvt_cli::argparser {

namespace {

// Help layout: total width and the column at which help texts start.
constexpr std::size_t kWidth = 78;
constexpr std::size_t kHelpPosition = 24;

// The words of `text` (split at white space) in lines of at most `width` characters, a longer word alone
// on its line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (start == i) break;
        std::string_view word = text.substr(start, i - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// One row of the help: the invocation at `indent`, its help text wrapped from kHelpPosition on.
void append_row(std::string& out, std::size_t indent, const std::string& invocation, std::string_view help) {
    std::string head = std::string(indent, ' ') + invocation;
    auto lines = wrap_words(help, kWidth - kHelpPosition);
    if (lines.empty()) {
        out += head + "\n";
        return;
    }
    std::size_t first = 0;
    if (head.size() + 2 <= kHelpPosition) {
        out += head + std::string(kHelpPosition - head.size(), ' ') + lines[0] + "\n";
        first = 1;
    } else {
        out += head + "\n";
    }
    for (std::size_t k = first; k < lines.size(); ++k)
        out += std::string(kHelpPosition, ' ') + lines[k] + "\n";
}

// `text` wrapped into lines at `indent`.
void append_paragraph(std::string& out, std::size_t indent, std::string_view text) {
    for (const auto& line : wrap_words(text, kWidth - indent)) out += std::string(indent, ' ') + line + "\n";
}

// "-n NAME, --name NAME": each name of the option, with its metavar when it takes a value.
std::string invocation_of(const Option& option) {
    std::string out;
    for (const auto& name : option.names) {
        if (!out.empty()) out += ", ";
        out += name;
        if (option.takes_value()) out += " " + option.metavar;
    }
    return out;
}

// The help text of the option, followed by "(default: ...)" when the formatter shows defaults.
std::string help_of(const Option& option, HelpFormatter formatter) {
    if (formatter == HelpFormatter::plain || option.kind == OptionKind::help) return option.help;
    std::string shown = option.kind == OptionKind::flag ? "False" : option.default_value.value_or("None");
    std::string suffix = "(default: " + shown + ")";
    return option.help.empty() ? suffix : option.help + " " + suffix;
}

}  // namespace

std::string ArgumentParser::format_usage() const {
    std::vector<std::string> parts;
    for (const Option& option : args_) {
        parts.push_back("[" + option.names.front() + (option.takes_value() ? " " + option.metavar : "") +
                        "]");
    }
    if (group_) parts.push_back(group_->metavar() + " ...");

    std::string prefix = "usage: " + prog_;
    if (parts.empty()) return prefix + "\n";
    std::size_t indent = prefix.size() + 1;
    if (indent > kWidth / 2) indent = 8;
    std::string out;
    std::string line = prefix;
    for (const auto& part : parts) {
        if (line.size() > indent && line.size() + 1 + part.size() > kWidth) {
            out += line + "\n";
            line = std::string(indent - 1, ' ');
        }
        line += " " + part;
    }
    return out + line + "\n";
}

std::string ArgumentParser::format_help() const {
    std::string out = format_usage();
    if (!options_.description.empty()) {
        out += "\n";
        append_paragraph(out, 0, options_.description);
    }
    if (!args_.empty()) {
        out += "\noptions:\n";
        for (const Option& option : args_)
            append_row(out, 2, invocation_of(option), help_of(option, formatter_));
    }
    if (group_) {
        out += "\n" + (group_->title().empty() ? std::string("commands") : group_->title()) + ":\n";
        if (!group_->description().empty()) append_paragraph(out, 2, group_->description());
        append_row(out, 2, group_->metavar(), group_->help());
        for (const auto& entry : group_->entries_) {
            std::string invocation = entry.name;
            if (!entry.aliases.empty()) invocation += fmt::format(" ({})", fmt::join(entry.aliases, ", "));
            append_row(out, 4, invocation, entry.help);
        }
    }
    if (!options_.epilog.empty()) {
        out += "\n";
        append_paragraph(out, 0, options_.epilog);
    }
    return out;
}

void ArgumentParser::print_usage(std::ostream& sink) const { sink << format_usage() << std::flush; }
void ArgumentParser::print_usage() const { print_usage(std::cout); }
void ArgumentParser::print_help(std::ostream& sink) const { sink << format_help() << std::flush; }
void ArgumentParser::print_help() const { print_help(std::cout); }

std::string get_help_text(const ArgumentParser& parser) {
    std::ostringstream buffer;
    parser.print_help(buffer);
    return buffer.str();
}

}  // namespace kvt_cli::argparser
