// How a parser reads a command line; the help is made in argparser_help.cpp.

#include "kvt_cli/argparser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "kvt_cli/completion.hpp"
#include "kvt_cli/to_user.hpp"

namespace kvt_cli::argparser {

namespace {

// A static inside a function is built on first use, so it is ready even when another file's static
// initialiser asks for it.
std::vector<std::string>& process_argument_store() {
    static std::vector<std::string> store;
    return store;
}

// The check for an empty store comes first because begin() + 1 would be out of range there.
std::vector<std::string> arguments_after_program() {
    const auto& all = process_arguments();
    if (all.empty()) return {};
    return {all.begin() + 1, all.end()};
}

// Accepts "-v" and "--verbose" but not "-verbose", which parse_into would read as a cluster of
// short options. A '=' is barred because it separates a name from its value, as in "--name=text".
void validate_option_name(const std::string& name) {
    bool ok = name.size() >= 2 && name[0] == '-' && name != "--" && (name[1] == '-' || name.size() == 2) &&
              std::none_of(name.begin(), name.end(),
                           [](char c) { return c == '=' || std::isspace(static_cast<unsigned char>(c)); });
    if (!ok) {
        throw std::invalid_argument("invalid option string '" + name +
                                    "': expected '-' and one character, or '--' and a name without '='");
    }
}

// The first long name wins wherever it stands: {"-n", "--dry-run"} gives "dry_run", and {"-n"}
// alone gives "n". The list must not be empty, which add_option checks beforehand.
std::string dest_from_names(const std::vector<std::string>& names) {
    auto long_name =
        std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("--"); });
    std::string dest = long_name != names.end() ? long_name->substr(2) : names.front().substr(1);
    std::replace(dest.begin(), dest.end(), '-', '_');
    return dest;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An unset value counts as false and so does an empty text.
bool is_truthy(const ParsedArguments::Value& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag;
    if (const std::string* text = std::get_if<std::string>(&value)) return !text->empty();
    return false;
}

// Whether any field whose name starts with `prefix` holds a true value.
bool any_true_with_prefix(const ParsedArguments& record, std::string_view prefix) {
    return std::any_of(record.values().begin(), record.values().end(), [&](const auto& field) {
        return field.first.starts_with(prefix) && is_truthy(field.second);
    });
}

// Fills in a formatter only where the caller chose none, before the base constructor falls back to
// the plain one.
ParserOptions with_default_formatter(ParserOptions options) {
    if (!options.formatter) options.formatter = HelpFormatter::show_defaults;
    return options;
}

std::string ignored_argument(const Option& option, const std::string& text) {
    return "argument " + option.display_name() + ": ignored explicit argument '" + text + "'";
}

}  // namespace

void set_process_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    // A negative argc counts as zero; cast unchanged, it would ask for an enormous reservation.
    arguments.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int k = 0; k < argc; ++k) arguments.emplace_back(argv[k] ? argv[k] : "");
    set_process_arguments(std::move(arguments));
}

// Must run before a parser without its own prog is built, since the constructor takes the program
// name from here.
void set_process_arguments(std::vector<std::string> arguments) {
    process_argument_store() = std::move(arguments);
}

// Refers to the live store, so a later set_process_arguments changes what the caller sees.
const std::vector<std::string>& process_arguments() { return process_argument_store(); }

// ---- ParsedArguments ----

const ParsedArguments::Value* ParsedArguments::find(const std::string& dest) const {
    auto it = values_.find(dest);
    return it == values_.end() ? nullptr : &it->second;
}

// An absent field and one left unset both give no text, while an empty text given by the user
// comes back as "". Asking for a flag is a programming error and throws.
std::optional<std::string> ParsedArguments::get_text(const std::string& dest) const {
    const Value* value = find(dest);
    if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(value)) return *text;
    throw std::logic_error("argument '" + dest + "' is a flag, not a text");
}

bool ParsedArguments::get_flag(const std::string& dest) const {
    const Value* value = find(dest);
    if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return false;
    if (const bool* flag = std::get_if<bool>(value)) return *flag;
    throw std::logic_error("argument '" + dest + "' is a text, not a flag");
}

std::string Option::display_name() const { return fmt::format("{}", fmt::join(names, "/")); }

// ---- SubparserGroup ----

ArgumentParser& SubparserGroup::add_parser(const std::string& name, SubparserSpec settings) {
    std::vector<std::string> all_names{name};
    all_names.insert(all_names.end(), settings.aliases.begin(), settings.aliases.end());
    // All names are checked before anything is stored, so a conflict leaves the group as it was.
    // The count catches a repeat within this call, such as an alias equal to the name, which find
    // cannot see yet.
    for (const auto& n : all_names) {
        if (n.empty() || find(n) != nullptr || std::count(all_names.begin(), all_names.end(), n) > 1) {
            throw std::invalid_argument("conflicting or empty sub-command name: '" + n + "'");
        }
    }
    // The child's prog is the parent's plus the name, as in "tool show". Usage texts print it, and
    // add_to_user_args takes its last word.
    auto parser = owner_.make_subparser(ParserOptions{.prog = owner_.prog() + " " + name,
                                                      .description = std::move(settings.description),
                                                      .epilog = std::move(settings.epilog),
                                                      .formatter = settings.formatter,
                                                      .add_help = settings.add_help});
    ArgumentParser* raw = parser.get();
    // The choices hold plain pointers, one for the name and one for each alias, and the entry
    // below owns the parser. The name goes in first, so set_default_subparser finds it ahead of
    // the aliases.
    for (const auto& n : all_names) choices_.emplace_back(n, raw);
    entries_.push_back(Entry{name, std::move(settings.aliases), std::move(settings.help), std::move(parser)});
    return *raw;
}

ArgumentParser* SubparserGroup::find(std::string_view name) const {
    for (const auto& [choice, parser] : choices_) {
        if (choice == name) return parser;
    }
    return nullptr;
}

// Lists main names without aliases, as in "{show,list}". The doubled braces in the format stand
// for literal ones.
std::string SubparserGroup::metavar() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.name);
    return fmt::format("{{{}}}", fmt::join(names, ","));
}

// ---- ArgumentParser ----

ArgumentParser::ArgumentParser(ParserOptions options)
    : options_(std::move(options)), formatter_(options_.formatter.value_or(HelpFormatter::plain)) {
    if (options_.prog) {
        prog_ = *options_.prog;
    } else if (!process_arguments().empty()) {
        const std::string& program = process_arguments().front();
        // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps
        // to 0, so the whole name stays.
        prog_ = program.substr(program.rfind('/') + 1);
    }
    if (options_.add_help) {
        add_option(
            {"-h", "--help"},
            Option{.dest = "help", .kind = OptionKind::help, .help = "show this help message and exit"});
    }
}

ArgumentParser::~ArgumentParser() = default;

Option& ArgumentParser::add_option(std::vector<std::string> names, Option option) {
    if (names.empty()) throw std::invalid_argument("an option needs at least one option string");
    // Every name is validated before the parser is changed, so a rejected option leaves no
    // half-registered names behind.
    for (const auto& name : names) {
        validate_option_name(name);
        if (by_name_.contains(name) || std::count(names.begin(), names.end(), name) > 1) {
            throw std::invalid_argument("conflicting option string: " + name);
        }
    }
    // Must come before the names are moved away. The metavar is then made from the final dest:
    // "--dry-run" gives "dry_run" and "DRY_RUN".
    if (option.dest.empty()) option.dest = dest_from_names(names);
    if (option.metavar.empty()) option.metavar = upper(option.dest);
    option.names = std::move(names);
    // Maps each name to the position the option takes in the push_back that follows, so this must
    // run before it. A position stays right when args_ grows.
    for (const auto& name : option.names) by_name_.emplace(name, args_.size());
    args_.push_back(std::move(option));
    return args_.back();
}

ArgumentParser& ArgumentParser::add_argument(std::vector<std::string> names, OptionSpec settings) {
    add_option(std::move(names), Option{.dest = std::move(settings.dest),
                                        .kind = OptionKind::value,
                                        .help = std::move(settings.help),
                                        .default_value = std::move(settings.default_value),
                                        .metavar = std::move(settings.metavar)});
    return *this;
}

// A flag gets no default here; parse_into starts it at false.
ArgumentParser& ArgumentParser::add_flag(std::vector<std::string> names, FlagSpec settings) {
    add_option(
        std::move(names),
        Option{.dest = std::move(settings.dest), .kind = OptionKind::flag, .help = std::move(settings.help)});
    return *this;
}

SubparserGroup& ArgumentParser::add_subparsers(SubparsersSpec settings) {
    if (group_) throw std::logic_error(prog_ + ": a parser can have only one sub-command group");
    group_ = std::make_unique<SubparserGroup>(*this, std::move(settings));
    return *group_;
}

// Matches whole names only, so an abbreviation such as "--verb" for "--verbose" is not found.
const Option* ArgumentParser::find_option(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &args_[it->second];
}

std::unique_ptr<ArgumentParser> ArgumentParser::make_subparser(ParserOptions options) const {
    return std::make_unique<ArgumentParser>(std::move(options));
}

// Values already in the given record take precedence over this parser's defaults, and arguments
// nobody recognised are returned instead of reported.
std::pair<ParsedArguments, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args, std::optional<ParsedArguments> ns) const {
    ParsedArguments record = ns ? std::move(*ns) : ParsedArguments{};
    std::vector<std::string> leftovers;
    parse_into(args, record, leftovers);
    return {std::move(record), std::move(leftovers)};
}

// An absent list means the process arguments, while a list that is present but empty is parsed as
// an empty command line.
ParsedArguments ArgumentParser::parse_args(std::optional<std::vector<std::string>> args,
                                           std::optional<ParsedArguments> ns) const {
    auto [record, leftovers] = parse_known_args(args ? *args : arguments_after_program(), std::move(ns));
    if (!leftovers.empty()) error(fmt::format("unrecognized arguments: {}", fmt::join(leftovers, " ")));
    return record;
}

// Returns the index of the last argument used, which the caller's loop then steps past. A joined
// value uses no further argument, so i comes back unchanged, and it may be empty, as in "--name=".
std::size_t ArgumentParser::apply_value(const Option& option, std::optional<std::string> joined,
                                        const std::vector<std::string>& args, std::size_t i,
                                        ParsedArguments& ns) const {
    if (joined) {
        ns.set(option.dest, std::move(*joined));
        return i;
    }
    // A value that starts with '-' must be joined: "--name=-x" works and "--name -x" is an error.
    // A lone "-" does not look like an option and is accepted.
    if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        error("argument " + option.display_name() + ": expected one argument");
    }
    ns.set(option.dest, args[i + 1]);
    return i + 1;
}

// Leaves by exception, so the rest of the command line is not parsed and the caller of the parser
// decides how the process ends.
void ArgumentParser::exit_with_help() const {
    print_help();
    throw to_user::ExitRequest{0};
}

// Works in two phases: it first gives every field a value, then walks the arguments from left to
// right and overwrites. The first word that is no option goes to the sub-command group, if there
// is one, and ends this parser's share of the line.
void ArgumentParser::parse_into(const std::vector<std::string>& args, ParsedArguments& ns,
                                std::vector<std::string>& leftovers) const {
    for (const Option& option : args_) {
        // A field that is already present keeps its value, which is how a caller's record
        // overrides the defaults.
        if (option.kind == OptionKind::help || ns.has(option.dest)) continue;
        if (option.kind == OptionKind::flag) {
            ns.set(option.dest, false);
        } else if (option.default_value) {
            ns.set(option.dest, *option.default_value);
        } else {
            // Marks the option as known but not given, which get_text reports as no text.
            ns.set(option.dest, std::monostate{});
        }
    }
    if (group_ && !group_->dest().empty() && !ns.has(group_->dest()))
        ns.set(group_->dest(), std::monostate{});

    auto apply_switch = [&](const Option& option) {
        if (option.kind == OptionKind::help) exit_with_help();
        ns.set(option.dest, true);
    };

    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_done && arg == "--") {
            // The first "--" is dropped and not reported. A later one is treated as an ordinary
            // word.
            options_done = true;
            continue;
        }
        if (!options_done && looks_like_option(arg)) {
            if (arg.starts_with("--")) {
                std::size_t eq = arg.find('=');
                // Without a '=' eq is npos, and substr then takes the whole argument as the name.
                const Option* option = find_option(std::string_view(arg).substr(0, eq));
                if (option == nullptr) {
                    // An unknown option is kept whole, with any "=value". A value in the next
                    // argument is judged by itself, as any other word.
                    leftovers.push_back(arg);
                } else if (option->takes_value()) {
                    i = apply_value(
                        *option, eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1)),
                        args, i, ns);
                } else if (eq != std::string::npos) {
                    // A switch cannot take a value, so "--verbose=1" is refused, not read as true.
                    error(ignored_argument(*option, arg.substr(eq + 1)));
                } else {
                    apply_switch(*option);
                }
                continue;
            }
            const Option* option = find_option(std::string_view(arg).substr(0, 2));
            if (option == nullptr) {
                leftovers.push_back(arg);
                continue;
            }
            // A cluster of short options ("-vd", "-vmSSH"): the whole cluster is checked before any of
            // it takes effect, so "-hx" is an error rather than a help request.
            std::vector<const Option*> switches;
            const Option* valued = nullptr;
            std::optional<std::string> joined;
            // Here pos is the character after the current option. For "-vmSSH", v is noted as a
            // switch at pos 2 and m becomes current; at pos 3 m takes a value, so the rest, "SSH",
            // is joined to it.
            for (std::size_t pos = 2;; ++pos) {
                if (option->takes_value()) {
                    valued = option;
                    // "-mSSH" and "-m=SSH" give the same value. With nothing after the letter
                    // joined stays unset, and apply_value takes the next argument.
                    if (pos < arg.size()) joined = arg[pos] == '=' ? arg.substr(pos + 1) : arg.substr(pos);
                    break;
                }
                switches.push_back(option);
                if (pos >= arg.size()) break;
                if (arg[pos] == '=') error(ignored_argument(*option, arg.substr(pos + 1)));
                const Option* next = find_option("-" + arg.substr(pos, 1));
                // error() leaves by exception, so next is not null on the line below.
                if (next == nullptr) error(ignored_argument(*option, arg.substr(pos)));
                option = next;
            }
            // Switches take effect in the order written, before the option with a value that ends
            // the cluster.
            for (const Option* sw : switches) apply_switch(*sw);
            if (valued) i = apply_value(*valued, std::move(joined), args, i, ns);
            continue;
        }
        if (group_) {
            const ArgumentParser* sub = group_->find(arg);
            if (sub == nullptr) {
                std::vector<std::string> names;
                // The message lists aliases too, since each of them is a valid choice.
                for (const auto& choice : group_->choices()) names.push_back("'" + choice.first + "'");
                std::string label = group_->dest().empty() ? group_->metavar() : group_->dest();
                error(fmt::format("argument {}: invalid choice: '{}' (choose from {})", label, arg,
                                  fmt::join(names, ", ")));
            }
            // Stores the word as typed, so an alias is recorded as the alias and not as the main
            // name.
            if (!group_->dest().empty()) ns.set(group_->dest(), arg);
            std::vector<std::string> rest;
            // Passes on that options have ended; otherwise the sub-parser would read later words
            // such as "-x" as options again.
            if (options_done) rest.emplace_back("--");
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            // The sub-parser's values, defaults included, take precedence over what the record holds.
            ParsedArguments sub_record;
            // The sub-parser starts from an empty record, or fields already present would suppress
            // its defaults. The leftovers are shared, so unknown arguments of all levels end up in
            // one list in the order they were met.
            sub->parse_into(rest, sub_record, leftovers);
            for (const auto& [dest, value] : sub_record.values()) ns.set(dest, value);
            return;
        }
        // A parser without a group has no use for plain words, so parse_args reports them as
        // unrecognized.
        leftovers.push_back(arg);
    }
}

// Throws instead of returning, and the code above relies on that after each call. Standard output
// is flushed first so that earlier output appears before the message.
void ArgumentParser::error(const std::string& message) const {
    std::cout.flush();
    std::cerr << format_usage() << prog_ << ": error: " << message << "\n" << std::flush;
    throw to_user::ExitRequest{2};
}

// ---- functions ----

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Works on the text alone: the path need not exist and symbolic links are not resolved. With
// /srv/app as the current directory, "../x//y/." becomes "/srv/x/y". No argument and an empty one
// both give no path.
std::optional<std::string> abspath_arg(const std::optional<std::string>& arg) {
    if (!arg || arg->empty()) return std::nullopt;
    std::string path = (*arg)[0] == '/' ? *arg : std::filesystem::current_path().string() + "/" + *arg;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that the part after a final slash is visited too; it is
    // empty and gets dropped. At the last part end equals the size, start passes it and the loop
    // ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            // At the root there is nothing to go up from, so "/../etc" gives "/etc".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return fmt::format("/{}", fmt::join(parts, "/"));
}

// The field names end in the last word of prog: "tool show" gives "verbose___show", and "tool"
// alone gives "verbose___". With one shared field, the sub-parser's default of false would
// overwrite a "-v" given before the sub-command.
void add_to_user_args(ArgumentParser& parser) {
    const std::string& prog = parser.prog();
    std::size_t blank = prog.rfind(' ');
    std::string name = blank == std::string::npos ? std::string() : prog.substr(blank + 1);
    parser.add_flag({"-v", "--verbose"},
                    {.dest = "verbose___" + name, .help = "Verbose mode. Print info messages."});
    parser.add_flag({"-d", "--debug"},
                    {.dest = "debug___" + name, .help = "Debug mode. Print debug and info messages."});
}

// ---- KvtArgParser ----

KvtArgParser::KvtArgParser(ParserOptions options, bool add_default_args)
    : ArgumentParser(with_default_formatter(std::move(options))) {
    if (add_default_args) add_to_user_args(*this);
}

// Makes the children KvtArgParsers as well, so the defaults set in its constructor reach the
// sub-commands.
std::unique_ptr<ArgumentParser> KvtArgParser::make_subparser(ParserOptions options) const {
    return std::make_unique<KvtArgParser>(std::move(options));
}

// Holds one group at most, because add_subparsers refuses a second; an empty list means there is
// none.
std::vector<const SubparserGroup*> KvtArgParser::_get_subparser_actions() const {
    if (subparsers() == nullptr) return {};
    return {subparsers()};
}

ParsedArguments KvtArgParser::parse_args(std::optional<std::vector<std::string>> args,
                                         std::optional<ParsedArguments> ns) const {
    // Comes before any check of the arguments, which could otherwise end in an error or a help
    // text first.
    completion::autocomplete(*this);
    std::vector<std::string> argv = args ? std::move(*args) : arguments_after_program();

    const auto groups = _get_subparser_actions();
    if (!groups.empty()) {
        // Looks at every argument, not just the first, so "-v show" counts as naming a
        // sub-command.
        bool named = std::any_of(argv.begin(), argv.end(), [&](const std::string& arg) {
            return std::any_of(groups.begin(), groups.end(),
                               [&](const SubparserGroup* group) { return group->find(arg) != nullptr; });
        });
        bool help = std::any_of(argv.begin(), argv.end(),
                                [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
        // A request for help is left to the parser itself, so no default sub-command is put in
        // front of it.
        if (!named && !help) {
            if (default_subparser_ && !default_subparser_->empty()) {
                // Goes to the front, so all given options belong to the default sub-command: with
                // "show" as default, "-v" is parsed as "show -v".
                argv.insert(argv.begin(), *default_subparser_);
            } else {
                to_user::fatal("No subparser was specified.\n" + get_help_text(*this), 0);
            }
        }
    }

    auto [record, leftovers] = parse_known_args(argv, std::move(ns));
    // Arguments with these prefixes are accepted without effect once the parser has left them
    // over. Anything else that remains is an error.
    std::erase_if(leftovers, [](const std::string& arg) {
        return arg.starts_with("__name:") || arg.starts_with("__log:");
    });
    if (!leftovers.empty()) error(fmt::format("unrecognized arguments: {}", fmt::join(leftovers, " ")));

    // Folds the fields of all levels into one, so "-v" counts before or after the sub-command. The
    // triple underscore in the prefix keeps "verbose" itself out of the search.
    record.set("verbose", any_true_with_prefix(record, "verbose___"));
    record.set("debug", any_true_with_prefix(record, "debug___"));
    // Debug is tested first and so wins when both are given. With neither, the current level
    // stays.
    if (record.get_flag("debug")) {
        to_user::set_min_level(to_user::Level::DEBUG);
    } else if (record.get_flag("verbose")) {
        to_user::set_min_level(to_user::Level::INFO);
    }
    return record;
}

void KvtArgParser::set_default_subparser(const std::string& name) { default_subparser_ = name; }

// Takes a parser of this parser's own group and stores its name, not the pointer. A parser from
// elsewhere, or from a deeper level, matches no group and throws.
void KvtArgParser::set_default_subparser(const ArgumentParser& subparser) {
    auto holds = [&](const SubparserGroup* group) {
        return std::any_of(group->choices().begin(), group->choices().end(),
                           [&](const auto& choice) { return choice.second == &subparser; });
    };
    std::vector<const SubparserGroup*> matching;
    for (const SubparserGroup* group : _get_subparser_actions()) {
        if (holds(group)) matching.push_back(group);
    }
    if (matching.size() != 1) {
        std::vector<std::string> shown;
        for (const SubparserGroup* group : matching) {
            shown.push_back("SubparserGroup(title='" + group->title() + "', dest='" + group->dest() +
                            "', choices=" + group->metavar() + ")");
        }
        throw std::logic_error(
            fmt::format("Could not find any or too many sub-parser! [{}]", fmt::join(shown, ", ")));
    }
    // An aliased parser appears several times among the choices, and the first hit is its main
    // name.
    for (const auto& [name, parser] : matching.front()->choices()) {
        if (parser == &subparser) {
            default_subparser_ = name;
            return;
        }
    }
}

}  // namespace kvt_cli::argparser
