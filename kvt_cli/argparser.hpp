// The command-line parser of the tools: a small argument parser of our own (`ArgumentParser`) and the
// tool parser built on it (`KvtArgParser`) with -v/-d on every parser, the sub-command rule, tolerated
// "__name:"/"__log:" leftovers and the merge of the verbosity flags into the output level.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kvt_cli::argparser {

// The process's argument list, program name included as element 0. The entry point sets it first thing;
// until then it is empty.
void set_process_arguments(int argc, char** argv);
void set_process_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& process_arguments();

// The record of a parse: one value per destination, which is absent, a text or a flag.
class ParsedArguments {
  public:
    using Value = std::variant<std::monostate, std::string, bool>;

    // Whether the record holds the destination at all (a sub-parser that did not run adds none).
    bool has(const std::string& dest) const { return values_.contains(dest); }
    // The value of `dest`, or nullptr when the record does not hold it.
    const Value* find(const std::string& dest) const;
    // The text of `dest`; nullopt when it is not held or absent. Throws std::logic_error for a flag.
    std::optional<std::string> get_text(const std::string& dest) const;
    // The flag of `dest`; false when it is not held or absent. Throws std::logic_error for a text.
    bool get_flag(const std::string& dest) const;
    void set(const std::string& dest, Value value) { values_[dest] = std::move(value); }
    const std::map<std::string, Value>& values() const { return values_; }

  private:
    std::map<std::string, Value> values_;
};

// How help shows an option: its help text alone, or followed by "(default: ...)".
enum class HelpFormatter { plain, show_defaults };

enum class OptionKind { help, value, flag };

// One option as the parser keeps it; `names` in the order given, e.g. {"-n", "--name"}.
struct Option {
    std::vector<std::string> names{};
    std::string dest{};
    OptionKind kind = OptionKind::value;
    std::string help{};
    std::optional<std::string> default_value{};  // value options only; flags default to false
    std::string metavar{};

    // "-n/--name", as error lines name the option.
    std::string display_name() const;
    // Whether the option needs a value (joined to it or in the next argument).
    bool takes_value() const { return kind == OptionKind::value; }
};

// Construction arguments of a parser. `prog` defaults to the base name of the process's program name.
// An unset `formatter` means the class's own default (plain for ArgumentParser).
struct ParserOptions {
    std::optional<std::string> prog{};
    std::string description{};
    std::string epilog{};
    std::optional<HelpFormatter> formatter{};
    bool add_help = true;
};

// A value option. An empty `dest` is taken from the first long name ("--dry-run" -> "dry_run"), else the
// first short one; an empty `metavar` is the destination in upper case.
struct OptionSpec {
    std::string dest{};
    std::string help{};
    std::optional<std::string> default_value{};
    std::string metavar{};
};

// A store-true flag: false unless given.
struct FlagSpec {
    std::string dest{};
    std::string help{};
};

// A sub-command group. The chosen word is stored under `dest` (nothing is stored when it is empty).
struct SubparsersSpec {
    std::string title{};
    std::string description{};
    std::string dest{};
    std::string help{};
};

// One sub-command. The sub-parser's construction arguments other than its program name are at their
// defaults unless given here.
struct SubparserSpec {
    std::string help{};
    std::vector<std::string> aliases{};
    std::string description{};
    std::string epilog{};
    std::optional<HelpFormatter> formatter{};
    bool add_help = true;
};

class ArgumentParser;

// The sub-commands of one parser, with a table from every name (own name first, then its aliases, in
// registration order) to its sub-parser. Sub-parsers are made by the owning parser's class.
class SubparserGroup {
  public:
    SubparserGroup(ArgumentParser& owner, SubparsersSpec settings)
        : owner_(owner), spec_(std::move(settings)) {}
    SubparserGroup(const SubparserGroup&) = delete;
    SubparserGroup& operator=(const SubparserGroup&) = delete;

    // Makes and registers the sub-parser `name`, program name "<owner's prog> <name>". Throws
    // std::invalid_argument when the name or an alias is taken already.
    ArgumentParser& add_parser(const std::string& name, SubparserSpec settings = {});

    const std::string& title() const { return spec_.title; }
    const std::string& description() const { return spec_.description; }
    const std::string& dest() const { return spec_.dest; }
    const std::string& help() const { return spec_.help; }
    const std::vector<std::pair<std::string, ArgumentParser*>>& choices() const { return choices_; }
    // The sub-parser chosen by `name` (own name or alias), or nullptr.
    ArgumentParser* find(std::string_view name) const;
    // "{get,update}": the own names, as usage and help show the group.
    std::string metavar() const;

  private:
    struct Entry {
        std::string name;
        std::vector<std::string> aliases;
        std::string help;
        std::unique_ptr<ArgumentParser> parser;
    };
    friend class ArgumentParser;

    ArgumentParser& owner_;
    SubparsersSpec spec_;
    std::vector<Entry> entries_;
    std::vector<std::pair<std::string, ArgumentParser*>> choices_;
};

// The base argument parser. Neither copyable nor movable: sub-parsers are known by identity and their
// group refers to the parser that owns it.
class ArgumentParser {
  public:
    explicit ArgumentParser(ParserOptions options = {});
    virtual ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // Adds a value option. Throws std::invalid_argument for a malformed or already used option name.
    ArgumentParser& add_argument(std::vector<std::string> names, OptionSpec settings = {});
    // Adds a store-true flag; fails like add_argument.
    ArgumentParser& add_flag(std::vector<std::string> names, FlagSpec settings = {});
    // Adds the parser's sub-command group. A parser has at most one: a second call throws std::logic_error.
    SubparserGroup& add_subparsers(SubparsersSpec settings = {});

    const std::string& prog() const { return prog_; }
    const std::string& description() const { return options_.description; }
    HelpFormatter formatter() const { return formatter_; }
    // Every option in the order added, the help option first when there is one.
    const std::vector<Option>& options() const { return args_; }
    // The option named `name` exactly ("-n", "--name"), or nullptr.
    const Option* find_option(std::string_view name) const;
    // The sub-command group, or nullptr.
    const SubparserGroup* subparsers() const { return group_.get(); }

    // Fills `ns` (a new record when absent): every destination not yet held gets its default, then the
    // arguments are applied. Returns the record and the arguments that neither this parser nor the chosen
    // sub-parser recognised, in their order. Help ends with ExitRequest{0}, a rejected argument through
    // `error` of the parser that rejects it.
    std::pair<ParsedArguments, std::vector<std::string>> parse_known_args(
        const std::vector<std::string>& args, std::optional<ParsedArguments> ns = std::nullopt) const;
    // Like parse_known_args (of the process's arguments after the program name when `args` is absent),
    // with every leftover an error.
    virtual ParsedArguments parse_args(std::optional<std::vector<std::string>> args = std::nullopt,
                                       std::optional<ParsedArguments> ns = std::nullopt) const;

    std::string format_usage() const;
    std::string format_help() const;
    void print_usage(std::ostream& sink) const;
    void print_usage() const;  // to standard output
    void print_help(std::ostream& sink) const;
    void print_help() const;  // to standard output

    // Prints the usage and "<prog>: error: <message>" on standard error, then throws ExitRequest{2}.
    [[noreturn]] void error(const std::string& message) const;

  protected:
    // Makes a sub-parser of this parser's own class; every derived parser class overrides it.
    virtual std::unique_ptr<ArgumentParser> make_subparser(ParserOptions options) const;

  private:
    friend class SubparserGroup;

    Option& add_option(std::vector<std::string> names, Option option);
    void parse_into(const std::vector<std::string>& args, ParsedArguments& ns,
                    std::vector<std::string>& leftovers) const;
    std::size_t apply_value(const Option& option, std::optional<std::string> joined,
                            const std::vector<std::string>& args, std::size_t i, ParsedArguments& ns) const;
    [[noreturn]] void exit_with_help() const;

    ParserOptions options_;
    std::string prog_;
    HelpFormatter formatter_;
    std::vector<Option> args_;
    std::map<std::string, std::size_t, std::less<>> by_name_;
    std::unique_ptr<SubparserGroup> group_;
};

// Whether the parser takes `arg` for an option word rather than a value or sub-command: "-" and at least
// one more character.
bool looks_like_option(std::string_view arg);

// The complete help of `parser`, as printing it shows it.
std::string get_help_text(const ArgumentParser& parser);

// Absent for an absent or empty `arg`; otherwise the absolute form of the path (against the current
// directory), with "." and ".." parts and repeated separators resolved in the text alone.
std::optional<std::string> abspath_arg(const std::optional<std::string>& arg);

// Adds -v/--verbose and -d/--debug, stored as "verbose___<parser name>" and "debug___<parser name>",
// the parser name being what follows the last blank of the program name (empty without a blank).
void add_to_user_args(ArgumentParser& parser);

// The tool parser: help with defaults, -v/-d on it and on each of its sub-parsers (which are
// KvtArgParsers too), the sub-command rule and the verbosity merge of `parse_args`.
class KvtArgParser : public ArgumentParser {
  public:
    explicit KvtArgParser(ParserOptions options = {}, bool add_default_args = true);

    // The parser's sub-command groups in the order of its arguments; empty without sub-commands.
    std::vector<const SubparserGroup*> _get_subparser_actions() const;

    // Parses `args` (the process's arguments after the program name when absent) into `ns` (a new record
    // when absent). Ends through `fatal` (status 0) when sub-commands are offered and none is named,
    // through `error` (status 2) for leftovers other than "__name:..."/"__log:...", or as the base parser
    // does. Sets the minimum output level from the merged `verbose`/`debug`.
    ParsedArguments parse_args(std::optional<std::vector<std::string>> args = std::nullopt,
                               std::optional<ParsedArguments> ns = std::nullopt) const override;

    // Stores the sub-command put in front of a command line that names none (unchecked; empty = none).
    void set_default_subparser(const std::string& name);
    // Stores the own name of `subparser`; throws std::logic_error unless exactly one group holds it.
    void set_default_subparser(const ArgumentParser& subparser);
    const std::optional<std::string>& default_subparser() const { return default_subparser_; }

  protected:
    std::unique_ptr<ArgumentParser> make_subparser(ParserOptions options) const override;

  private:
    std::optional<std::string> default_subparser_;
};

}  // namespace kvt_cli::argparser
