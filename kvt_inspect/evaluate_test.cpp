/*
 * Checks how evaluate_plugins behaves as a consumer pulls nodes from it: what runs when, which
 * result each outcome gives, how failures are worded and which of them leave the stream. The
 * fixture builds modules whose checks write to a shared log, and consume() writes to the same log
 * as nodes arrive, so the order of entries shows the interleaving. Debug messages go to stdout,
 * which the tests capture, either to compare them or to keep them out of the test output.
 */
#include "kvt_inspect/evaluate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_inspect/context.hpp"
#include "kvt_inspect/expectations.hpp"
#include "kvt_inspect/tools.hpp"
#include "kvt_py/process.hpp"

namespace kvt_inspect::evaluate {
namespace {

using kvt_plugins::CheckCall;
using kvt_plugins::PluginModule;
using testing::ElementsAre;

// A failure kind of a check module, named by its own class.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A template, so its demangled name ends in "<int>", which the kind name has to lose.
template <typename T>
struct Wrapped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds plugin modules whose checks note when they run.
class EvaluateTest : public testing::Test {
  protected:
    // Message level and log setting outlive a single test, so the old values are kept for
    // TearDown. DEBUG is needed for the messages some tests compare.
    void SetUp() override {
        saved_level = kvt_cli::to_user::get_min_level();
        saved_also_log = kvt_cli::to_user::get_also_log();
        kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::DEBUG);
        kvt_cli::to_user::set_also_log(false);
    }
    void TearDown() override {
        kvt_cli::to_user::set_min_level(saved_level);
        kvt_cli::to_user::set_also_log(saved_also_log);
        // Some tests switch devel mode on; left on, it would make later tests throw where they
        // expect Error results.
        context::set_devel_mode(false);
    }

    // The source file is the name plus ".cpp", which is what the debug message for the module
    // shows.
    PluginModulePtr module(const std::string& name) {
        return std::make_shared<PluginModule>(name, name + ".cpp");
    }

    // Defines a check on line `line` that notes its name in `log` and then does `body`.
    PluginFunctionPtr check(const PluginModulePtr& m, const std::string& name, int line,
                            std::function<Value()> body,
                            std::vector<kvt_plugins::DecoratorRT> decorators = {}) {
        // The check captures the fixture, so it must not run after the test has ended. It drops
        // its kwargs; tests about kwargs call define() directly.
        return m->define(
            name, line,
            [this, name, body = std::move(body)](const Kwargs&) {
                // Noted before the body, so a check that throws leaves its entry too.
                log.push_back("run " + name);
                return body();
            },
            decorators);
    }

    // Every node of the stream, noting in `log` when each arrived.
    std::vector<ResultTreeNode> consume(ResultStream stream) {
        // Takes the stream by value because it can be read through only once. A failure that
        // leaves the stream leaves this function as well.
        std::vector<ResultTreeNode> nodes;
        for (const auto& node : stream) {
            log.push_back("got " + node.text_form());
            nodes.push_back(node);
        }
        return nodes;
    }

    // Holds "run <check>" and "got <node text>" entries in the order they happened.
    std::vector<std::string> log;
    kvt_cli::to_user::Level saved_level{};
    bool saved_also_log = false;
};

// Not for header nodes, whose result is null.
std::string value_text(const ResultTreeNode& node) {
    return kvt_plugins::value::text_form(node.result->value());
}

template <typename Kind>
bool is(const ResultTreeNode& node) {
    // A header node gives false, since dynamic_cast of a null pointer is null.
    return dynamic_cast<const Kind*>(node.result.get()) != nullptr;
}

TEST_F(EvaluateTest, NothingRunsUntilANodeIsAskedForThenOneCheckPerRequest) {
    const auto m = module("lazy");
    check(m, "first", 1, [] { return Value(1); });
    check(m, "second", 2, [] { return Value(2); });

    // Capturing starts before the stream is created, so the empty output proves that creation
    // prints nothing.
    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins({m});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.empty());

    testing::internal::CaptureStdout();
    // The first request prints both the opening line and the module's line, yet runs no check.
    const auto header = stream.next();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kvt_cli::to_user::colored("Evaluating plugins.", "grey") + "\n" +
                  kvt_cli::to_user::colored("Evaluating plugin lazy from lazy.cpp", "grey") + "\n");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->result, nullptr);
    EXPECT_TRUE(log.empty());

    testing::internal::CaptureStdout();
    // One more request runs "first" alone; "second" would show up in the log otherwise.
    stream.next();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kvt_cli::to_user::colored("Evaluating function <function lazy.first>.", "grey") + "\n");
    EXPECT_THAT(log, ElementsAre("run first"));

    // A consumer that stops asking leaves the rest unrun.
}

TEST_F(EvaluateTest, ModulesInOrderEachHeaderBeforeItsChecks) {
    const auto a = module("a");
    const auto empty = module("empty");
    const auto b = module("b");
    check(a, "a1", 1, [] { return Value(); });
    // The default filter rejects the leading underscore, so this module counts as having no
    // checks.
    check(empty, "_hidden", 1, [] { return Value(); });
    check(b, "b1", 1, [] { return Value(); });

    testing::internal::CaptureStdout();
    consume(evaluate_plugins({a, empty, b}));
    testing::internal::GetCapturedStdout();
    // "got A" stands before "run a1": the header reaches the consumer before the check starts.
    // "got Empty" is followed directly by the next header.
    EXPECT_THAT(
        log, ElementsAre("got A", "run a1", "got A1: None", "got Empty", "got B", "run b1", "got B1: None"));
}

TEST_F(EvaluateTest, ChecksAreListedWhenTheStreamReachesTheirModule) {
    const auto m = module("late");
    ResultStream stream = evaluate_plugins({m});
    // Defined after the stream was created but before its first request, so the listing still
    // finds it.
    check(m, "added_after_creation", 1, [] { return Value(1); });
    testing::internal::CaptureStdout();
    const auto nodes = consume(std::move(stream));
    testing::internal::GetCapturedStdout();
    // The header and the late check.
    EXPECT_EQ(nodes.size(), 2u);
}

TEST_F(EvaluateTest, EmptyModuleListStillAnnouncesEvaluation) {
    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins({});
    // With no modules the first request prints the opening line, finds index 0 already at the size
    // 0 and ends.
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kvt_cli::to_user::colored("Evaluating plugins.", "grey") + "\n");
    // Asking again after the end is allowed and gives nothing again.
    EXPECT_FALSE(stream.next().has_value());
}

TEST_F(EvaluateTest, ResultsOfChecks) {
    using namespace kvt_inspect::expectations;
    const auto m = module("results");
    check(m, "returns_nothing", 1, [] { return Value(); });
    check(m, "returns_zero", 2, [] { return Value(0); });
    check(m, "judged", 3, [] { return Value(3); }, {expect_ge(5)});
    // The declared return type is needed, since a body that just throws would be deduced as void.
    check(m, "not_applicable_bare", 4, []() -> Value { throw NotApplicable(); });
    check(m, "not_applicable_message", 5, []() -> Value { throw NotApplicable("No VPN certificate"); });
    check(m, "not_applicable_empty", 6, []() -> Value { throw NotApplicable(""); });
    // The check itself succeeds here; comparing a text with a number fails inside the analyser,
    // which has to end as an Error as well.
    check(m, "analyser_fails", 7, [] { return Value("MISSING"); }, {expect_ge(20210119)});

    testing::internal::CaptureStdout();
    const auto nodes = consume(evaluate_plugins({m}));
    testing::internal::GetCapturedStdout();
    // One header and seven checks; the indexing below depends on it.
    ASSERT_EQ(nodes.size(), 8u);

    EXPECT_TRUE(is<Neutral>(nodes[1]));
    EXPECT_TRUE(nodes[1].result->value().is_none());
    EXPECT_TRUE(is<Neutral>(nodes[2]));
    EXPECT_EQ(nodes[2].result->value(), Value(0));  // the value itself, not its text
    EXPECT_TRUE(is<Bad>(nodes[3]));
    // 3 fails the test against 5, so the text joins the value, "is not" and the expected relation.
    EXPECT_EQ(value_text(nodes[3]), "3 is not \u2265 5");
    EXPECT_TRUE(is<Skipped>(nodes[4]));
    EXPECT_EQ(value_text(nodes[4]), "(not applicable)");
    EXPECT_EQ(value_text(nodes[5]), "No VPN certificate");
    EXPECT_TRUE(is<Skipped>(nodes[6]));
    // A message that is present but empty is kept, unlike the missing one in nodes[4].
    EXPECT_EQ(nodes[6].result->value(), Value(""));
    EXPECT_TRUE(is<Error>(nodes[7]));
    EXPECT_EQ(value_text(nodes[7]),
              "TypeError('\\'>=\\' not supported between instances of \\'str\\' and \\'int\\'')");
}

TEST_F(EvaluateTest, ErrorResultsShowPrintableFormsOfFailures) {
    const auto m = module("errors");
    int line = 0;
    const auto failing = [&](const std::string& name, std::function<void()> raise) {
        // `raise` is moved into the check, which runs after `failing` has returned. Should it not
        // throw, the check would give a Neutral result and the Error test below would fail.
        check(m, name, ++line, [raise = std::move(raise)]() -> Value {
            raise();
            return Value();
        });
    };
    failing("runtime", [] { throw std::runtime_error("boom"); });
    failing("invalid", [] { throw std::invalid_argument("bad 'value'"); });
    failing("not_installed", [] { throw tools::NotInstalledException("ca-certificates"); });
    failing("called_process", [] { throw kvt_py::process::CalledProcessError({"gpg", "-k"}, 2); });
    failing("own_kind", [] { throw ParseError("no date"); });
    failing("templated_kind", [] { throw Wrapped<int>("wrapped"); });
    failing("out_of_range", [] { throw std::out_of_range("index"); });
    failing("filesystem", [] {
        throw std::filesystem::filesystem_error("cannot open",
                                                std::make_error_code(std::errc::permission_denied));
    });
    // what() of a plain std::exception is not empty, so this case depends on the comparison of
    // exact types, while the next one depends on the empty message.
    failing("bare", [] { throw std::exception(); });
    failing("no_message", [] { throw std::logic_error(""); });

    testing::internal::CaptureStdout();
    const auto nodes = consume(evaluate_plugins({m}));
    testing::internal::GetCapturedStdout();
    std::vector<std::string> values;
    // Starts at 1 because the header has no result to read.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        EXPECT_TRUE(is<Error>(nodes[i]));
        values.push_back(value_text(nodes[i]));
    }
    // Both messages are taken from equal failures, so the test does not depend on how the process
    // helper or the standard library words them.
    const std::string called_process_message = kvt_py::process::CalledProcessError({"gpg", "-k"}, 2).what();
    const std::string filesystem_message =
        std::filesystem::filesystem_error("cannot open", std::make_error_code(std::errc::permission_denied))
            .what();
    // The standard kinds get table names, ParseError and Wrapped their own class names, and the
    // missing package its own text without a kind.
    EXPECT_THAT(values, ElementsAre("RuntimeError('boom')", "ValueError('bad \\'value\\'')",
                                    "Package ca-certificates is not installed.",
                                    "CalledProcessError(" +
                                        kvt_plugins::value::quoted_form(called_process_message) + ")",
                                    "ParseError('no date')", "Wrapped('wrapped')", "IndexError('index')",
                                    "OSError(" + kvt_plugins::value::quoted_form(filesystem_message) + ")",
                                    "Exception()", "LogicError()"));
}

TEST_F(EvaluateTest, DevelModeLetsTheFirstFailureLeaveTheStream) {
    const auto m = module("devel");
    check(m, "fine", 1, [] { return Value(1); });
    check(m, "skipped", 2, []() -> Value { throw NotApplicable("absent"); });
    check(m, "broken", 3, []() -> Value { throw ParseError("broken"); });
    check(m, "never", 4, [] { return Value(4); });
    context::set_devel_mode();

    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins({m});
    // Nodes in order: the header, "fine", "skipped", and then the throw from "broken".
    EXPECT_EQ(stream.next()->result, nullptr);
    EXPECT_TRUE(is<Neutral>(*stream.next()));
    EXPECT_TRUE(is<Skipped>(*stream.next()));  // NotApplicable still becomes Skipped
    EXPECT_THROW(stream.next(), ParseError);
    EXPECT_FALSE(stream.next().has_value());  // the stream has ended
    testing::internal::GetCapturedStdout();
    // "never" is missing: the ended stream did not go on to it, although the evaluation still had
    // it ahead.
    EXPECT_THAT(log, ElementsAre("run fine", "run skipped", "run broken"));
}

// One stream sees both modes: the first failure becomes an Error, and after the switch the second
// one is thrown.
TEST_F(EvaluateTest, DevelModeIsAskedWhenTheFailureHappens) {
    const auto m = module("switch");
    check(m, "a", 1, []() -> Value { throw ParseError("a"); });
    check(m, "b", 2, []() -> Value { throw ParseError("b"); });
    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins({m});
    stream.next();
    EXPECT_TRUE(is<Error>(*stream.next()));
    context::set_devel_mode();
    EXPECT_THROW(stream.next(), ParseError);
    testing::internal::GetCapturedStdout();
}

// Devel mode is off, so a std::exception would have become an Error node here; these two kinds
// must reach the consumer instead.
TEST_F(EvaluateTest, ExitRequestAndInterruptPassThroughInEveryMode) {
    const auto m = module("exits");
    check(m, "exit", 1, []() -> Value { throw kvt_cli::to_user::ExitRequest{3}; });
    check(m, "interrupt", 2, []() -> Value { throw kvt_cli::interrupt::TerminalInterrupt{}; });

    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins({m});
    stream.next();
    EXPECT_THROW(stream.next(), kvt_cli::to_user::ExitRequest);
    // The first throw ended the first stream, so a second one is needed, with a filter that goes
    // straight to "interrupt".
    ResultStream again =
        evaluate_plugins({m}, std::nullopt, NameFilter([](std::string_view n) { return n == "interrupt"; }));
    again.next();
    EXPECT_THROW(again.next(), kvt_cli::interrupt::TerminalInterrupt);
    testing::internal::GetCapturedStdout();
}

TEST_F(EvaluateTest, FailuresOutsideChecksEndTheStream) {
    const auto m = module("filter");
    // The filter needs a name to judge, or it would not be called and nothing would throw.
    check(m, "a", 1, [] { return Value(); });
    testing::internal::CaptureStdout();
    ResultStream stream = evaluate_plugins(
        {m}, std::nullopt, NameFilter([](std::string_view) -> bool { throw std::runtime_error("filter"); }));
    // The header comes out normally, because the filter is first used on the request after it.
    stream.next();
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_FALSE(stream.next().has_value());
    testing::internal::GetCapturedStdout();
}

TEST_F(EvaluateTest, KwargsReachEveryCheckAndFilterSelects) {
    const auto m = module("kw");
    // Defined directly on the module, because the fixture's check() does not pass kwargs on.
    m->define("greet", 1, [](const Kwargs& kwargs) {
        return Value("hi " + kvt_plugins::value::text_form(kwargs.at("who")));
    });
    m->define("count", 2, [](const Kwargs& kwargs) { return Value(static_cast<int>(kwargs.size())); });
    m->define("_private", 3, [](const Kwargs&) { return Value("private"); });

    testing::internal::CaptureStdout();
    auto nodes = consume(evaluate_plugins({m}, Kwargs{{"who", "you"}}));
    // The header, "greet" and "count"; the default filter leaves out "_private".
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(value_text(nodes[1]), "hi you");
    EXPECT_EQ(value_text(nodes[2]), "1");

    // A given filter replaces the default instead of adding to it, so "_private" is now selected.
    // "greet" is left out because it reads `who`, which the empty kwargs lack.
    nodes =
        consume(evaluate_plugins({m}, Kwargs{}, NameFilter([](std::string_view n) { return n != "greet"; })));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(value_text(nodes[1]), "0");
    EXPECT_EQ(value_text(nodes[2]), "private");
}

// Builds nodes by hand, without a stream, to compare the two forms of the same object and result.
TEST_F(EvaluateTest, NodeForms) {
    const auto m = std::make_shared<PluginModule>("pkg.some_checks", "checks.cpp");
    const auto f = check(m, "key_mode", 1, [] { return Value(); });
    EXPECT_EQ(ResultTreeNode(m).text_form(), "Some checks");
    EXPECT_EQ(ResultTreeNode(m).printable_form(), "<module 'pkg.some_checks' from 'checks.cpp'>");
    const ResultTreeNode node(f, std::make_shared<Good>("100644"));
    // The mark comes from the Good result; the Neutral one below has none.
    EXPECT_EQ(node.text_form(), "Key mode: 100644(\u2713)");
    EXPECT_EQ(node.printable_form(), "<function pkg.some_checks.key_mode>: Good('100644')");
    EXPECT_EQ(ResultTreeNode(f, std::make_shared<Neutral>(5)).text_form(), "Key mode: 5");
}

}  // namespace
}  // namespace kvt_inspect::evaluate
