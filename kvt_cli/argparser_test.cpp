/*
 * The tests run command lines through `ArgumentParser` and `KvtArgParser` and check three results
 * of each parse: the exit status, the printed text and the record. Parses that may end the process
 * go through `capture`, which turns the thrown `ExitRequest` into a status, so one test can try
 * many failing command lines. `ToolParserTest` holds a parser with two sub-commands and covers the
 * sub-command rule, the tolerated leftovers and the verbosity merge; `BaseParserTest` covers the
 * plain option syntax. The minimum output level and the process's argument list are global, so the
 * tests that change them put them back.
 */
#include "kvt_cli/argparser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvt_cli/to_user.hpp"

namespace kvt_cli::argparser {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using to_user::Level;
using Args = std::vector<std::string>;

// What a parse did: the exit status when it ended the process, what it printed, and the record.
struct Outcome {
    // Absent when the parse returned normally; 0 for help and for a missing sub-command, 2 for a
    // rejected argument.
    std::optional<int> status;
    std::string out;
    std::string err;
    // Stays empty when the parse ended through an exit. The getters then answer with nullopt or
    // false as for absent values, so tests check `status` before they read the record.
    ParsedArguments record;
};

// Runs `action` with both standard streams captured and folds its ending into an `Outcome`. Only
// `ExitRequest` counts as a result; another exception reaches the caller.
Outcome capture(const std::function<ParsedArguments()>& action) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        outcome.record = action();
    } catch (const to_user::ExitRequest& request) {
        outcome.status = request.exit_code;
    } catch (...) {
        // GoogleTest allows one capturer per stream at a time, so both must be released before the
        // exception leaves; otherwise the next `capture` would abort the test program.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// The tool's command line in small: main options, and the group "Commands" with get and update.
class ToolParserTest : public testing::Test {
  protected:
    // The main parser's program name has no blank, so its own flags are stored under "verbose___"
    // and "debug___" with nothing after the underscores, while those of `get` end in "get".
    ToolParserTest() {
        parser.add_argument(
            {"-n", "--name"},
            {.dest = "name", .help = "The certificate name.", .default_value = "devel-1.devel"});
        parser.add_argument(
            {"--cn"}, {.dest = "cn", .help = "The common name.", .default_value = "devel-1.devel.k4.test"});
        parser.add_argument({"-u", "--user"}, {.dest = "user", .help = "The remote user."});
        auto& group = parser.add_subparsers({.title = "Commands", .dest = "command"});
        get = &group.add_parser("get", {.help = "Retrieve a certificate."});
        get->add_argument({"-m", "--method"}, {.dest = "method", .help = "Method.", .default_value = "SSH"});
        // The alias makes three names for two sub-parsers: "get", "update" and "up".
        update = &group.add_parser("update", {.help = "Update the certificate.", .aliases = {"up"}});
        update->add_flag({"-f", "--force"}, {.dest = "force"});
    }
    // `parse_args` of the tool parser may change the global minimum level, so it is saved before
    // each test and restored after it; without this the result of a test could depend on the order
    // in which tests run.
    void SetUp() override { saved_level_ = to_user::get_min_level(); }
    void TearDown() override { to_user::set_min_level(saved_level_); }

    Outcome parse(const Args& args) {
        return capture([&] { return parser.parse_args(args); });
    }
    // Goes through the base class's `parse_known_args`, which applies neither the sub-command rule
    // nor the verbosity merge. `leftovers` is assigned only when the parse returns; after an exit
    // it keeps what it held before.
    Outcome parse_known(const Args& args, Args& leftovers) {
        return capture([&] {
            auto [record, rest] = parser.parse_known_args(args);
            leftovers = rest;
            return record;
        });
    }

    KvtArgParser parser{{.prog = "k4-cert"}};
    // Both pointers refer to sub-parsers that the group inside `parser` owns, so they are valid as
    // long as the fixture is and must not be deleted.
    ArgumentParser* get = nullptr;
    ArgumentParser* update = nullptr;

  private:
    Level saved_level_ = Level::WARN;
};

// The rule looks for an argument that is, as a whole word, a sub-command name or a help option.
// "--name=get" and "-vh" merely contain one, so they end like an empty command line; "-vh" does
// not even print the normal help.
TEST_F(ToolParserTest, SubcommandRule) {
    enum class Expect { fatal, main_help, update_help, parsed };
    struct Row {
        Args args;
        Expect expect;
        std::optional<std::string> command;
    };
    const std::vector<Row> rows = {
        {{}, Expect::fatal, {}},
        {{"-n", "devel-1.devel"}, Expect::fatal, {}},
        {{"--name=get"}, Expect::fatal, {}},
        {{"-vh"}, Expect::fatal, {}},
        // The option's value equals a sub-command name: that counts, though the parse finds no command.
        {{"--name", "get"}, Expect::parsed, std::nullopt},
        {{"-n", "x", "--", "update"}, Expect::parsed, "update"},
        {{"up", "-f"}, Expect::parsed, "up"},
        {{"-n", "x", "-h"}, Expect::main_help, {}},
        {{"--help"}, Expect::main_help, {}},
        {{"update", "-h"}, Expect::update_help, {}},
    };
    // The fatal message is followed directly by the main parser's help. It all goes to standard
    // error, whereas help that was asked for goes to standard output, though both end with status
    // 0.
    const std::string fatal_text = "FATAL ERROR: No subparser was specified.\n" + get_help_text(parser);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        Outcome outcome = parse(row.args);
        switch (row.expect) {
            case Expect::fatal:
                EXPECT_EQ(outcome.status, 0);
                EXPECT_THAT(outcome.err, HasSubstr(fatal_text));
                EXPECT_EQ(outcome.out, "");
                break;
            case Expect::main_help:
            case Expect::update_help:
                EXPECT_EQ(outcome.status, 0);
                // With "update -h" the main parser hands the rest of the line to the sub-parser,
                // so the help shown is that of `update`.
                EXPECT_EQ(outcome.out, get_help_text(row.expect == Expect::main_help ? parser : *update));
                EXPECT_EQ(outcome.err, "");
                break;
            case Expect::parsed:
                ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
                // The record keeps the word as typed: "up" is stored as "up", not as "update". For
                // "--name get" the word is used up as the option's value, so `command` is left
                // absent.
                EXPECT_EQ(outcome.record.get_text("command"), row.command);
                break;
        }
    }
}

// A parser without a sub-command group accepts an empty command line, and a stray word is an
// ordinary leftover error with status 2 instead of the fatal ending with status 0.
TEST(KvtArgParser, WithoutSubcommandsTheRuleDoesNotApply) {
    KvtArgParser parser({.prog = "tool"});
    parser.add_argument({"--name"});
    Outcome ok = capture([&] { return parser.parse_args(Args{}); });
    EXPECT_EQ(ok.status, std::nullopt);
    EXPECT_EQ(ok.record.get_text("name"), std::nullopt);

    EXPECT_EQ(capture([&] { return parser.parse_args(Args{"__name:x", "__log:y"}); }).status, std::nullopt);
    Outcome stray = capture([&] { return parser.parse_args(Args{"stray"}); });
    EXPECT_EQ(stray.status, 2);
    EXPECT_THAT(stray.err, HasSubstr("tool: error: unrecognized arguments: stray\n"));
    EXPECT_THAT(stray.err, testing::Not(HasSubstr("FATAL")));
}

// Tagged words are tolerated between the sub-command and its options and do not stop the parse:
// "-f" after two of them still takes effect. The tag alone, "__name:" with nothing behind it, is
// enough.
TEST_F(ToolParserTest, TaggedLeftoversAreDroppedSilently) {
    Outcome outcome = parse({"-n", "a", "update", "__log:/tmp/x", "__name:whatever", "-f", "__name:"});
    ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(outcome.record.get_text("command"), "update");
    EXPECT_TRUE(outcome.record.get_flag("force"));
    EXPECT_EQ(outcome.err, "");
}

// The tag must stand at the start of the word and match in case, so "__NAME:x" and "x__name:" are
// errors. Tolerated words are left out of the message: "get __log:a -q" lists just "-q".
TEST_F(ToolParserTest, OtherLeftoversEndWithTheMainParsersError) {
    struct Row {
        Args args;
        std::string listed;
    };
    const std::vector<Row> rows = {
        {{"update", "__NAME:x"}, "__NAME:x"},
        {{"update", "x__name:"}, "x__name:"},
        {{"get", "__log:a", "-q"}, "-q"},
        // A main option after the sub-command word is the sub-parser's leftover; order is kept.
        {{"--zz", "update", "--cn", "c", "extra"}, "--zz --cn c extra"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        Outcome outcome = parse(row.args);
        EXPECT_EQ(outcome.status, 2);
        // The usage shown is the main parser's even where the sub-parser left the words over,
        // because leftovers are reported once, after both have parsed.
        EXPECT_THAT(outcome.err, StartsWith(parser.format_usage()));
        EXPECT_THAT(outcome.err, HasSubstr("\nk4-cert: error: unrecognized arguments: " + row.listed + "\n"));
    }
}

// The merged flag is true when either the main parser's or the chosen sub-parser's flag is. Debug
// wins over verbose, so "-v get -d" gives `DEBUG`. A flag sets the level outright: "-v" moves it
// from `DEBUG` back to `INFO`. Without a flag the level stays as it was.
TEST_F(ToolParserTest, MergedFlagsSetTheLevel) {
    struct Row {
        Args args;
        Level before;
        bool verbose;
        bool debug;
        Level after;
    };
    const std::vector<Row> rows = {
        {{"-v", "get", "-d"}, Level::WARN, true, true, Level::DEBUG},
        {{"update", "-v"}, Level::WARN, true, false, Level::INFO},
        {{"-v", "update"}, Level::DEBUG, true, false, Level::INFO},
        {{"-d", "update"}, Level::ERROR, false, true, Level::DEBUG},
        {{"update"}, Level::INFO, false, false, Level::INFO},
        {{"update"}, Level::ERROR, false, false, Level::ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        // Each parse may leave another level behind, so every row sets its own starting point.
        to_user::set_min_level(row.before);
        Outcome outcome = parse(row.args);
        ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
        EXPECT_EQ(outcome.record.get_flag("verbose"), row.verbose);
        EXPECT_EQ(outcome.record.get_flag("debug"), row.debug);
        EXPECT_EQ(to_user::get_min_level(), row.after);
    }
    // The merge leaves the flags of each parser in the record under their own destinations, so it
    // can still be told where a flag was given.
    Outcome split = parse({"-v", "get", "-d"});
    EXPECT_TRUE(split.record.get_flag("verbose___"));
    EXPECT_FALSE(split.record.get_flag("verbose___get"));
    EXPECT_TRUE(split.record.get_flag("debug___get"));
}

TEST_F(ToolParserTest, OnlyTheChosenSubparserAddsDestinations) {
    Outcome outcome = parse({"get"});
    ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
    const ParsedArguments& r = outcome.record;
    EXPECT_EQ(r.get_text("method"), "SSH");
    EXPECT_EQ(r.get_text("name"), "devel-1.devel");
    // An option without a default is held as an absent value: `has` is true while `get_text` gives
    // nullopt. The destinations of `update` are not held at all, since it did not run.
    EXPECT_TRUE(r.has("user"));
    EXPECT_EQ(r.get_text("user"), std::nullopt);
    EXPECT_TRUE(r.has("verbose___get"));
    EXPECT_FALSE(r.has("force"));
    EXPECT_FALSE(r.has("verbose___update"));
}

// `add_parser` returns a base reference, so the cast checks the real class that `make_subparser`
// created. The constructor adds -h, -v and -d, which is why they precede the options added later.
TEST_F(ToolParserTest, SubparsersAreKvtArgParsersWithTheDefaultOptionsFirst) {
    const KvtArgParser* sub = dynamic_cast<const KvtArgParser*>(get);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->prog(), "k4-cert get");
    EXPECT_EQ(sub->formatter(), HelpFormatter::show_defaults);
    std::vector<std::string> firsts;
    for (const Option& option : sub->options()) firsts.push_back(option.names.front());
    EXPECT_EQ(firsts, (Args{"-h", "-v", "-d", "-m"}));
    EXPECT_EQ(sub->find_option("--verbose")->dest, "verbose___get");
    firsts.clear();
    for (const Option& option : parser.options()) firsts.push_back(option.names.front());
    EXPECT_EQ(firsts, (Args{"-h", "-v", "-d", "-n", "--cn", "-u"}));
}

// The line "-v" is parsed as "update -v". The flag therefore belongs to the sub-parser and
// "verbose___" stays false, but the merged `verbose` is true all the same.
TEST_F(ToolParserTest, DefaultSubparserIsPutInFrontOfACopy) {
    parser.set_default_subparser("update");
    const Args args{"-v"};
    Outcome outcome = parse(args);
    ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(outcome.record.get_text("command"), "update");
    EXPECT_TRUE(outcome.record.get_flag("verbose___update"));
    EXPECT_FALSE(outcome.record.get_flag("verbose___"));
    EXPECT_TRUE(outcome.record.get_flag("verbose"));
    EXPECT_EQ(args, Args{"-v"});
}

TEST_F(ToolParserTest, DefaultSubparserFailures) {
    // A main option now stands behind the inserted name, where the sub-parser does not know it.
    parser.set_default_subparser("update");
    Outcome behind = parse({"--cn", "x"});
    EXPECT_EQ(behind.status, 2);
    EXPECT_THAT(behind.err, HasSubstr("k4-cert: error: unrecognized arguments: --cn x\n"));

    // A name given as text is stored unchecked; a wrong one shows up only at the next parse, as an
    // invalid choice.
    parser.set_default_subparser("nope");
    EXPECT_EQ(parser.default_subparser(), "nope");
    Outcome unknown = parse({});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_THAT(unknown.err, HasSubstr("k4-cert: error: argument command: invalid choice: 'nope'"));

    // An empty name switches the default off again, so an empty command line meets the fatal
    // ending once more.
    parser.set_default_subparser("");
    Outcome empty = parse({});
    EXPECT_EQ(empty.status, 0);
    EXPECT_THAT(empty.err, HasSubstr("No subparser was specified."));
}

TEST_F(ToolParserTest, DefaultSubparserByParserObject) {
    parser.set_default_subparser(*update);
    EXPECT_EQ(parser.default_subparser(), "update");  // its own name, not the alias

    KvtArgParser stranger({.prog = "other"});
    try {
        parser.set_default_subparser(stranger);
        FAIL() << "no failure for a parser that no group holds";
    } catch (const std::logic_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Could not find any or too many sub-parser! []");
    }
    // The failed call leaves the default set earlier in place.
    EXPECT_EQ(parser.default_subparser(), "update");
}

// Without the default arguments the merge still stores `verbose` and `debug`, both false, so
// callers can read them from every parsed record. "-v" itself is then an unknown option and ends
// with status 2.
TEST(KvtArgParser, WithoutDefaultArgs) {
    KvtArgParser parser({.prog = "tool"}, false);
    EXPECT_EQ(parser.find_option("-v"), nullptr);
    EXPECT_EQ(parser.find_option("--debug"), nullptr);
    Outcome outcome = capture([&] { return parser.parse_args(Args{}); });
    ASSERT_EQ(outcome.status, std::nullopt);
    EXPECT_TRUE(outcome.record.has("verbose"));
    EXPECT_FALSE(outcome.record.get_flag("verbose"));
    EXPECT_TRUE(outcome.record.has("debug"));
    EXPECT_FALSE(outcome.record.get_flag("debug"));
    EXPECT_EQ(capture([&] { return parser.parse_args(Args{"-v"}); }).status, 2);
}

// An explicitly named formatter overrides the class default.
TEST(KvtArgParser, FormatterDefaultsToShowingDefaultsUnlessNamed) {
    EXPECT_EQ(KvtArgParser({.prog = "t"}).formatter(), HelpFormatter::show_defaults);
    EXPECT_EQ(KvtArgParser({.prog = "t", .formatter = HelpFormatter::plain}).formatter(),
              HelpFormatter::plain);
    EXPECT_EQ(ArgumentParser({.prog = "t"}).formatter(), HelpFormatter::plain);
}

// The name is what follows the last blank: "a b c" gives "verbose___c", and "trailing " gives an
// empty name just as a program name without a blank does. Help is switched off so that the two
// added flags are the only options.
TEST(AddToUserArgs, NamesTheFlagsAfterTheLastWordOfTheProgramName) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"k4-cert", ""}, {"k4-cert get", "get"}, {"a b c", "c"}, {"trailing ", ""}};
    for (const auto& [prog, name] : rows) {
        ArgumentParser parser({.prog = prog, .add_help = false});
        add_to_user_args(parser);
        ASSERT_EQ(parser.options().size(), 2u);
        EXPECT_EQ(parser.find_option("-v")->dest, "verbose___" + name) << prog;
        EXPECT_EQ(parser.find_option("--debug")->dest, "debug___" + name) << prog;
        EXPECT_EQ(parser.find_option("-v")->help, "Verbose mode. Print info messages.");
        EXPECT_EQ(parser.find_option("-d")->help, "Debug mode. Print debug and info messages.");
    }
}

// The paths need not exist, since the file system is not consulted about their parts.
// "/x//y/../z/" loses the doubled separator, the "y/.." pair and the trailing slash to become
// "/x/z"; ".." at the root stays at the root.
TEST(AbspathArg, ResolvesInTheTextAlone) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"a/./b/../c", cwd + "/a/c"},
        {"/x//y/../z/", "/x/z"},      {"/../..", "/"},    {".", cwd},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(abspath_arg(in), out) << in.value_or("<absent>");
}

// The base parser on its own: a value option, a second one and two flags.
class BaseParserTest : public testing::Test {
  protected:
    // No destinations are given, so they come from the names: "name", "method" and "verbose" from
    // the long ones, and "f" from the lone short one.
    BaseParserTest() {
        parser.add_argument({"-n", "--name"}, {.default_value = "dflt"});
        parser.add_argument({"-m", "--method"});
        parser.add_flag({"-v", "--verbose"});
        parser.add_flag({"-f"});
    }
    Outcome parse(const Args& args) {
        return capture([&] { return parser.parse_args(args); });
    }
    ArgumentParser parser{{.prog = "tool"}};
};

// In a cluster the first value option takes the rest of the word: "-vnabc" sets -v and gives -n
// the value "abc". An "=" right after the short name is dropped, and a long option is split at its
// first "=", so "--name=a=b" gives "a=b". "--name=" stores an empty text, not the default. A lone
// "-" is a value, and the last of repeated options wins.
TEST_F(BaseParserTest, ValueForms) {
    const std::vector<std::pair<Args, std::string>> rows = {
        {{}, "dflt"},
        {{"-n", "abc"}, "abc"},
        {{"--name", "abc"}, "abc"},
        {{"--name=abc"}, "abc"},
        {{"--name="}, ""},
        {{"-nabc"}, "abc"},
        {{"-n=abc"}, "abc"},
        {{"-vnabc"}, "abc"},
        {{"-n", "-"}, "-"},
        {{"-n", "a", "--name", "b"}, "b"},
        {{"--name=a=b"}, "a=b"},
    };
    for (const auto& [args, name] : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome outcome = parse(args);
        ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
        EXPECT_EQ(outcome.record.get_text("name"), name);
        EXPECT_EQ(outcome.record.get_flag("verbose"), args.size() == 1 && args[0] == "-vnabc");
    }
    EXPECT_EQ(parse({}).record.get_text("method"), std::nullopt);
    EXPECT_FALSE(parse({}).record.get_flag("f"));
    EXPECT_TRUE(parse({"-fv"}).record.get_flag("f"));
}

// A following word that looks like an option is never taken as a value, even if it is unknown like
// "-x" or is "--". A flag refuses joined text, and the message quotes only the refused part: "-vx"
// names 'x'.
TEST_F(BaseParserTest, RejectedArguments) {
    const std::vector<std::pair<Args, std::string>> rows = {
        {{"-n", "-x"}, "argument -n/--name: expected one argument"},
        {{"-n", "--"}, "argument -n/--name: expected one argument"},
        {{"--name", "--verbose"}, "argument -n/--name: expected one argument"},
        {{"-n"}, "argument -n/--name: expected one argument"},
        {{"-vn"}, "argument -n/--name: expected one argument"},
        {{"--verbose=1"}, "argument -v/--verbose: ignored explicit argument '1'"},
        {{"-vx"}, "argument -v/--verbose: ignored explicit argument 'x'"},
        {{"-f=1"}, "argument -f: ignored explicit argument '1'"},
        // The cluster is refused as a whole, so its -h does not act.
        {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"-x", "pos"}, "unrecognized arguments: -x pos"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome outcome = parse(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        // Comparing the whole text shows that the usage and the error line are printed exactly
        // once and nothing else is.
        EXPECT_EQ(outcome.err, parser.format_usage() + "tool: error: " + message + "\n");
    }
}

// The trailing "-n" lacks its value and would be an error, but help ends the parse before it is
// reached.
TEST_F(BaseParserTest, HelpActsAsSoonAsItIsMet) {
    Outcome outcome = parse({"-v", "--help", "-n"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, get_help_text(parser));
    EXPECT_EQ(outcome.err, "");
}

// Only the first "--" is removed. Everything behind it is taken literally, and as this parser has
// no sub-commands it all becomes leftovers, the second "--" included.
TEST_F(BaseParserTest, DoubleDashEndsOptionParsing) {
    auto [record, leftovers] = parser.parse_known_args({"-v", "--", "-n", "x", "--"});
    EXPECT_TRUE(record.get_flag("verbose"));
    EXPECT_EQ(record.get_text("name"), "dflt");
    EXPECT_EQ(leftovers, (Args{"-n", "x", "--"}));
}

// Defaults fill only destinations the record does not hold yet: "pre" survives although `name` has
// the default "dflt", while `verbose` is added as false. Entries unknown to the parser, such as
// `extra`, pass through.
TEST_F(BaseParserTest, GivenRecordKeepsItsValuesWhereNoOptionIsGiven) {
    ParsedArguments given;
    given.set("name", std::string("pre"));
    given.set("extra", true);
    auto [record, leftovers] = parser.parse_known_args({"-m", "x"}, given);
    EXPECT_EQ(record.get_text("name"), "pre");
    EXPECT_EQ(record.get_text("method"), "x");
    EXPECT_TRUE(record.get_flag("extra"));
    EXPECT_FALSE(record.get_flag("verbose"));
}

// Rejected are names already in use ("-h" belongs to the automatic help option), a single dash
// with several letters, a word without a dash, a name containing "=" and an empty list of names.
TEST_F(BaseParserTest, MalformedDeclarationsFail) {
    EXPECT_THROW(parser.add_argument({"--name"}), std::invalid_argument);
    EXPECT_THROW(parser.add_flag({"-h"}), std::invalid_argument);
    EXPECT_THROW(parser.add_argument({"-name"}), std::invalid_argument);
    EXPECT_THROW(parser.add_argument({"name"}), std::invalid_argument);
    EXPECT_THROW(parser.add_argument({"--a=b"}), std::invalid_argument);
    EXPECT_THROW(parser.add_argument({}), std::invalid_argument);
    auto& group = parser.add_subparsers({.dest = "command"});
    group.add_parser("get", {.aliases = {"g"}});
    // Aliases share one table with the own names, so "g" is already taken by `get`.
    EXPECT_THROW(group.add_parser("g"), std::invalid_argument);
    EXPECT_THROW(parser.add_subparsers(), std::logic_error);
}

// The main parser's leftover "--zz" comes before those of the sub-parser. "x" is missing from the
// list because -m consumed it.
TEST_F(ToolParserTest, KnownArgumentsParseKeepsLeftoversInOrder) {
    Args leftovers;
    Outcome outcome = parse_known({"--zz", "-n", "a", "get", "--yy", "-m", "x", "pos"}, leftovers);
    ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(leftovers, (Args{"--zz", "--yy", "pos"}));
    EXPECT_EQ(outcome.record.get_text("command"), "get");
    EXPECT_EQ(outcome.record.get_text("name"), "a");
    EXPECT_EQ(outcome.record.get_text("method"), "x");
}

// The sub-parser reports its own errors with its own usage and the program name "k4-cert get"; an
// unknown sub-command is the main parser's error. The choices are listed in registration order,
// each alias after its own name.
TEST_F(ToolParserTest, ErrorsOfTheBaseParserNameTheParserThatRejects) {
    Args leftovers;
    Outcome missing = parse_known({"get", "-m"}, leftovers);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              get->format_usage() + "k4-cert get: error: argument -m/--method: expected one argument\n");
    EXPECT_THAT(missing.err, StartsWith("usage: k4-cert get [-h] [-v] [-d] [-m METHOD]"));

    // `parse_args` would end "frob" with the fatal message, as it names no sub-command; the
    // known-arguments parse lets it reach the base parser's check.
    Outcome invalid = parse_known({"frob"}, leftovers);
    EXPECT_EQ(invalid.status, 2);
    EXPECT_THAT(
        invalid.err,
        HasSubstr("k4-cert: error: argument command: invalid choice: 'frob' (choose from 'get', 'update', "
                  "'up')\n"));
}

// A destination that is missing and one held as absent read alike; asking for the wrong kind
// throws instead of converting.
TEST(ParsedArguments, TypedGetters) {
    ParsedArguments record;
    record.set("text", std::string("x"));
    record.set("flag", true);
    record.set("none", std::monostate{});
    EXPECT_EQ(record.get_text("text"), "x");
    EXPECT_EQ(record.get_text("none"), std::nullopt);
    EXPECT_EQ(record.get_text("missing"), std::nullopt);
    EXPECT_TRUE(record.get_flag("flag"));
    EXPECT_FALSE(record.get_flag("missing"));
    EXPECT_THROW(record.get_text("flag"), std::logic_error);
    EXPECT_THROW(record.get_flag("text"), std::logic_error);
}

TEST(ProcessArguments, ParseWithoutArgumentsReadsThemAfterTheProgramName) {
    std::vector<std::string> storage{"/usr/bin/k4-cert", "-n", "x", "update"};
    // The pointers refer into `storage`, which must therefore stay unchanged while `argv` is in
    // use.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    set_process_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(process_arguments(), storage);

    // Has to be made after the arguments are set, because its program name is the base name of
    // element 0: "/usr/bin/k4-cert" gives "k4-cert".
    KvtArgParser parser;
    EXPECT_EQ(parser.prog(), "k4-cert");
    parser.add_argument({"-n", "--name"});
    parser.add_subparsers({.dest = "command"}).add_parser("update");
    Outcome outcome = capture([&] { return parser.parse_args(); });
    // Cleared before the first assertion that can leave the test early, so that the list cannot
    // leak into other tests.
    set_process_arguments({});
    ASSERT_EQ(outcome.status, std::nullopt) << outcome.err;
    EXPECT_EQ(outcome.record.get_text("name"), "x");
    EXPECT_EQ(outcome.record.get_text("command"), "update");
}

}  // namespace
}  // namespace kvt_cli::argparser
