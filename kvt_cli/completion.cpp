/*
 * Works out which words could complete a partly typed command line and prints them for bash.
 * autocomplete reads the request from the environment and passes line and cursor to complete_bash.
 * That function splits the text before the cursor into words, replays them against the parser to
 * find the sub-parser and state at the cursor, and filters the names on offer by prefix. The
 * replay only looks options up and never runs the real parse, so an incomplete line causes no
 * error.
 */
#include "kvt_cli/completion.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "kvt_cli/argparser.hpp"
#include "kvt_cli/to_user.hpp"

namespace kvt_cli::completion {

namespace {

using argparser::ArgumentParser;
using argparser::looks_like_option;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits `text` into words the way the shell quotes them (blanks, '...', "...", backslash). The last word
// is the one under the cursor; it is empty when the text ends between words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from `word` being empty, so that a quoted empty word ('') still counts as a word.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() &&
                       std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
                // Inside double quotes a backslash escapes only these four characters; before
                // others it stays in the word.
                word += text[++i];
            } else {
                word += c;
            }
        } else if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before reuse.
            word.clear();
            in_word = false;
        } else {
            in_word = true;
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < text.size()) {
                word += text[++i];
            } else {
                word += c;
            }
        }
    }
    // Pushed even when empty, so the result has at least one element; complete_bash relies on that
    // when it takes back().
    words.push_back(std::move(word));
    return words;
}

// Whether the option word `word` leaves its value to the next word ("-n", "--name", "-vn"; not "-nX",
// "--name=X").
bool leaves_value_to_next(const ArgumentParser& parser, std::string_view word) {
    if (word.starts_with("--")) {
        if (word.find('=') != std::string_view::npos) return false;
        const auto* option = parser.find_option(word);
        return option != nullptr && option->takes_value();
    }
    // Walks a cluster letter by letter. In "-vn" v is a flag and n, the last letter, needs the
    // next word; in "-nX" the X is already the value of n.
    for (std::size_t pos = 1; pos < word.size(); ++pos) {
        const auto* option = parser.find_option(std::string{'-', word[pos]});
        if (option == nullptr) return false;
        if (option->takes_value()) return pos + 1 == word.size();
    }
    return false;
}

}  // namespace

std::vector<std::string> complete_bash(const ArgumentParser& parser, std::string_view line,
                                       std::size_t point) {
    std::vector<std::string> words = split_words(line.substr(0, std::min(point, line.size())));
    std::string current = std::move(words.back());
    words.pop_back();

    const ArgumentParser* in_play = &parser;
    bool expect_value = false;
    bool options_done = false;
    // Starts behind the program name. For an empty line the list is empty and the main parser
    // stays in play.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (expect_value) {
            // The word is a value whatever it looks like, so "--name get" does not select the
            // sub-command get.
            expect_value = false;
        } else if (!options_done && word == "--") {
            options_done = true;
        } else if (!options_done && looks_like_option(word)) {
            expect_value = leaves_value_to_next(*in_play, word);
        } else if (in_play->subparsers() != nullptr) {
            // An unknown word leaves the parser in play unchanged.
            if (const ArgumentParser* sub = in_play->subparsers()->find(word)) in_play = sub;
        }
    }
    if (expect_value) return {};

    std::vector<std::string> all;
    auto add_options = [&] {
        for (const auto& option : in_play->options())
            all.insert(all.end(), option.names.begin(), option.names.end());
    };
    // After "--" options are no longer offered, but sub-command names still are.
    if (!options_done && current.starts_with("-")) {
        add_options();
    } else if (in_play->subparsers() != nullptr) {
        for (const auto& choice : in_play->subparsers()->choices()) all.push_back(choice.first);
    } else if (!options_done && current.empty()) {
        add_options();
    }

    std::vector<std::string> candidates;
    for (auto& word : all) {
        if (word.starts_with(current)) candidates.push_back(std::move(word));
    }
    return candidates;
}

void autocomplete(const ArgumentParser& parser) {
    const char* mode = std::getenv("_K4_CERT_COMPLETE");
    if (mode == nullptr || std::string_view(mode) != "bash") return;

    const char* line_env = std::getenv("COMP_LINE");
    std::string_view line = line_env != nullptr ? line_env : "";
    std::size_t point = line.size();
    if (const char* point_env = std::getenv("COMP_POINT")) {
        std::string_view text(point_env);
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Accepted only if the whole text is a number that fits. Otherwise, as with "11x", the
        // cursor is taken to be at the end of the line.
        if (ec == std::errc() && end == text.data() + text.size()) point = value;
    }
    for (const auto& candidate : complete_bash(parser, line, point)) std::cout << candidate << '\n';
    std::cout.flush();
    // Thrown even without candidates, so a completion request does not go on to run the program.
    throw to_user::ExitRequest{0};
}

}  // namespace kvt_cli::completion
