/*
 * Checks the help and usage texts that parsers render, against complete expected strings or single
 * lines of them. Each test declares options and sub-commands, then calls get_help_text,
 * format_help or format_usage; no command line is parsed. Because blanks and line breaks are
 * compared too, a change of column, wrapping or section order shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kvt_cli/argparser.hpp"

namespace kvt_cli::argparser {
namespace {

using testing::HasSubstr;

TEST(Help, RendersOptionsWithDefaultsAndTheCommands) {
    KvtArgParser parser({.prog = "tool", .description = "Does things."});
    parser.add_argument({"-n", "--name"}, {.dest = "name", .help = "The name.", .default_value = "devel-1"});
    parser.add_argument({"--cn"}, {.help = "The common name."});
    auto& group = parser.add_subparsers({.title = "Commands", .dest = "command"});
    auto& get = group.add_parser("get", {.help = "Retrieve a certificate."});
    get.add_argument({"-m", "--method"}, {.help = "Method.", .default_value = "SSH"});
    group.add_parser("update", {.help = "Update it.", .aliases = {"up"}}).add_flag({"-f", "--force"});

    // Help texts start at column 24. The invocation "  -n NAME, --name NAME" has 22 characters, so
    // with two blanks it just fits beside its text. The --debug text breaks before "False)" and
    // continues at the same column.
    EXPECT_EQ(get_help_text(parser),
              "usage: tool [-h] [-v] [-d] [-n NAME] [--cn CN] {get,update} ...\n"
              "\n"
              "Does things.\n"
              "\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  -v, --verbose         Verbose mode. Print info messages. (default: False)\n"
              "  -d, --debug           Debug mode. Print debug and info messages. (default:\n"
              "                        False)\n"
              "  -n NAME, --name NAME  The name. (default: devel-1)\n"
              "  --cn CN               The common name. (default: None)\n"
              "\n"
              "Commands:\n"
              "  {get,update}\n"
              "    get                 Retrieve a certificate.\n"
              "    update (up)         Update it.\n");
    // The alias "up" leads to the parser of update. The flag was declared without a help text, yet
    // its default is still shown.
    EXPECT_THAT(get_help_text(*group.find("up")), HasSubstr("  -f, --force           (default: False)\n"));

    ArgumentParser plain({.prog = "tool"});
    plain.add_argument({"-n", "--name"}, {.help = "The name.", .default_value = "devel-1"});
    // The base class leaves the default out, even though one is declared.
    EXPECT_THAT(get_help_text(plain), HasSubstr("  -n NAME, --name NAME  The name.\n"));
}

TEST(Help, LongUsageWrapsBelowTheProgramName) {
    ArgumentParser parser({.prog = "tool"});
    for (const char* name : {"--alpha", "--bravo", "--charlie", "--delta", "--echo", "--foxtrot", "--golf"}) {
        parser.add_argument({name});
    }
    // The first line holds 68 characters; " [--delta DELTA]" would make it 84. The continuation is
    // indented by 12, the width of "usage: tool ".
    EXPECT_EQ(parser.format_usage(),
              "usage: tool [-h] [--alpha ALPHA] [--bravo BRAVO] [--charlie CHARLIE]\n"
              "            [--delta DELTA] [--echo ECHO] [--foxtrot FOXTROT] [--golf GOLF]\n");
}

TEST(Help, LongInvocationsDescriptionsAndEpilog) {
    ArgumentParser parser({.prog = "tool",
                           .description = "Gets, installs and inspects the client certificates of the "
                                          "machine, each through a command of its own.",
                           .epilog = "Ends with status 1 on failure.",
                           .add_help = false});
    // At 37 characters this invocation overruns the help column, so its text moves to a line of
    // its own.
    parser.add_argument({"--certificate-name"}, {.help = "The name."});
    parser.add_flag({"-q"});
    parser.add_subparsers({.description = "Pick one."}).add_parser("run");

    EXPECT_EQ(parser.format_help(),
              "usage: tool [--certificate-name CERTIFICATE_NAME] [-q] {run} ...\n"
              "\n"
              "Gets, installs and inspects the client certificates of the machine, each\n"
              "through a command of its own.\n"
              "\n"
              "options:\n"
              "  --certificate-name CERTIFICATE_NAME\n"
              "                        The name.\n"
              "  -q\n"
              "\n"
              "commands:\n"
              "  Pick one.\n"
              "  {run}\n"
              "    run\n"
              "\n"
              "Ends with status 1 on failure.\n");

    // With no options, description or commands, the section headings and blank lines drop out too.
    ArgumentParser bare({.prog = "tool", .add_help = false});
    EXPECT_EQ(bare.format_help(), "usage: tool\n");
}

}  // namespace
}  // namespace kvt_cli::argparser
