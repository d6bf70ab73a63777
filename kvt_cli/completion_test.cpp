#include "kvt_cli/completion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kvt_cli/argparser.hpp"
#include "kvt_cli/to_user.hpp"

namespace kvt_cli::completion {
namespace {

using argparser::KvtArgParser;
using Words = std::vector<std::string>;

// Sets an environment variable for the scope of a test and restores what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again rather than left empty, since the
        // hook tells the two apart.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class CompletionTest : public testing::Test {
  protected:
    CompletionTest() {
        parser.add_argument({"-n", "--name"}, {.dest = "name"});
        parser.add_argument({"--cn"}, {.dest = "cn"});
        auto& group = parser.add_subparsers({.title = "Commands", .dest = "command"});
        group.add_parser("get").add_argument({"-m", "--method"}, {.dest = "method"});
        group.add_parser("update", {.aliases = {"up"}}).add_flag({"-f", "--force"}, {.dest = "force"});
    }
    Words complete(const std::string& line) { return complete_bash(parser, line, line.size()); }

    KvtArgParser parser{{.prog = "k4-cert"}};
};

TEST_F(CompletionTest, CandidatesOfTheParserInPlay) {
    // In "-vn get g" the word get is the value of n, so the main parser is still in play and "g"
    // matches its command get. With "--name=get" the value sits inside the word, and the next one
    // is free again. Quotes around 'get' are removed before the lookup.
    const std::vector<std::pair<std::string, Words>> rows = {
        {"k4-cert ", {"get", "update", "up"}},
        {"k4-cert u", {"update", "up"}},
        {"k4-cert --n", {"--name"}},
        {"k4-cert -", {"-h", "--help", "-v", "--verbose", "-d", "--debug", "-n", "--name", "--cn"}},
        {"k4-cert -v get --", {"--help", "--verbose", "--debug", "--method"}},
        {"k4-cert up -", {"-h", "--help", "-v", "--verbose", "-d", "--debug", "-f", "--force"}},
        // The word after an option that takes a value is that value, not a sub-command.
        {"k4-cert --name get ", {"get", "update", "up"}},
        {"k4-cert -vn get g", {"get"}},
        {"k4-cert --name=get g", {"get"}},
        // A value is being completed: nothing to offer.
        {"k4-cert -n ", {}},
        {"k4-cert get --method ", {}},
        // A sub-command without sub-commands of its own offers its options for an empty word.
        {"k4-cert get ", {"-h", "--help", "-v", "--verbose", "-d", "--debug", "-m", "--method"}},
        {"k4-cert 'get' -", {"-h", "--help", "-v", "--verbose", "-d", "--debug", "-m", "--method"}},
        {"k4-cert -- -", {}},
        {"", {"get", "update", "up"}},
    };
    for (const auto& [line, expected] : rows) EXPECT_EQ(complete(line), expected) << "'" << line << "'";
}

TEST_F(CompletionTest, OnlyTheTextBeforeTheCursorCounts) {
    const std::string line = "k4-cert up --force";
    // The first 10 bytes are "k4-cert up". The word "up" is still being typed, so it is completed
    // and does not select the sub-parser.
    EXPECT_EQ(complete_bash(parser, line, 10), (Words{"update", "up"}));
    // An offset past the end is cut to the line length, so "--force" is completed for the
    // sub-command up.
    EXPECT_EQ(complete_bash(parser, line, 1000), (Words{"--force"}));
}

TEST_F(CompletionTest, HookAnswersOnlyTheBashScript) {
    // Without the variable, or with another shell's value, the hook returns without output.
    testing::internal::CaptureStdout();
    autocomplete(parser);
    {
        // Limited to this block, so the variable is gone again before the bash part starts.
        ScopedEnv mode("_K4_CERT_COMPLETE", "zsh");
        autocomplete(parser);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ScopedEnv mode("_K4_CERT_COMPLETE", "bash");
    ScopedEnv line("COMP_LINE", "k4-cert upd --force");
    // Byte 11 is just behind "upd". This leaves "update" as the only match, as the alias "up" is
    // shorter than the typed text.
    ScopedEnv point("COMP_POINT", "11");
    std::optional<int> status;
    testing::internal::CaptureStdout();
    try {
        autocomplete(parser);
    } catch (const to_user::ExitRequest& request) {
        status = request.exit_code;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "update\n");
    EXPECT_EQ(status, 0);
}

// With COMP_POINT unset the cursor counts as being at the end of COMP_LINE, where the word is "-"
// and get is in play.
TEST_F(CompletionTest, ParseArgsCallsTheHookBeforeAnythingElse) {
    ScopedEnv mode("_K4_CERT_COMPLETE", "bash");
    ScopedEnv line("COMP_LINE", "k4-cert get -");
    ::unsetenv("COMP_POINT");
    std::optional<int> status;
    testing::internal::CaptureStdout();
    try {
        // An empty command line would otherwise end through the no-sub-command rule.
        parser.parse_args(Words{});
    } catch (const to_user::ExitRequest& request) {
        status = request.exit_code;
    }
    // The output is the telling check: the no-sub-command rule also exits with status 0, but
    // writes to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "-h\n--help\n-v\n--verbose\n-d\n--debug\n-m\n--method\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kvt_cli::completion
