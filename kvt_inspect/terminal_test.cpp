/*
 * Compares captured standard output and the returned counts with exact expected text. Some tests
 * feed the printer a stream of fixed nodes, which isolates it from evaluation; others run
 * evaluate_plugins on small modules to show how evaluating and printing alternate. Text output,
 * devel mode and the minimum message level are shared settings, so a test that changes one must
 * put it back before the next test runs.
 */
#include "kvt_inspect/terminal.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "kvt_cli/to_user.hpp"
#include "kvt_inspect/context.hpp"
#include "kvt_inspect/expectations.hpp"

namespace kvt_inspect::terminal {
namespace {

using evaluate::ResultStream;
using evaluate::ResultTreeNode;
using kvt_cli::to_user::colored;
using kvt_plugins::PluginFunction;
using kvt_plugins::PluginFunctionPtr;
using kvt_plugins::PluginModule;
using kvt_plugins::PluginModulePtr;
using kvt_plugins::Value;
using kvt_plugins::value::list;
using kvt_plugins::value::make_date;

// A check used for its name alone: the nodes built from it carry a ready result, so the body is
// not called.
PluginFunctionPtr function(const std::string& name) {
    return std::make_shared<PluginFunction>(name, "m", 1, [](const kvt_plugins::Kwargs&) { return Value(); });
}

// A stream over fixed nodes, noting how many were asked for.
ResultStream stream_of(std::vector<ResultTreeNode> nodes, int* asked = nullptr) {
    // The lambda shares ownership of the queue, which therefore lives on after this function
    // returns; copies of the lambda would draw from the same queue.
    auto queue = std::make_shared<std::deque<ResultTreeNode>>(nodes.begin(), nodes.end());
    return ResultStream([queue, asked]() -> std::optional<ResultTreeNode> {
        // An empty optional ends the stream. It is returned before the counter is touched, so
        // `asked` counts nodes handed out and not the final call.
        if (queue->empty()) return std::nullopt;
        if (asked) ++*asked;
        ResultTreeNode node = queue->front();
        queue->pop_front();
        return node;
    });
}

// Returns everything written to standard output while `print` runs. Captures cannot be nested, so
// `print` must not start one itself.
std::string printed(const std::function<void()>& print) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

class TerminalTest : public testing::Test {
  protected:
    // Runs after a failed test too, so a test that switched text output off cannot silence the
    // ones after it.
    void TearDown() override { context::set_create_text_output(true); }
};

// Absent, zero, false, empty text and empty list leave only marker and name, without the colon.
// The text "0" is not empty and is shown, unlike the number 0.
TEST_F(TerminalTest, FeedbackLineShowsValueUnlessEmptyLike) {
    struct Case {
        Value msg;
        std::string line;
    };
    const Case cases[] = {
        {Value(), "\u2022 Check"},
        {0, "\u2022 Check"},
        {false, "\u2022 Check"},
        {"", "\u2022 Check"},
        {list({}), "\u2022 Check"},
        {"0", "\u2022 Check: 0"},
        {7, "\u2022 Check: 7"},
        {list({"a"}), "\u2022 Check: ['a']"},
        {make_date(2021, 1, 9), "\u2022 Check: 2021-01-09"},
    };
    // The colour is absent here, so the lines can be compared without colour codes.
    for (const auto& c : cases) {
        EXPECT_EQ(printed([&] { print_feedback("Check", c.msg, std::nullopt, "\u2022"); }), c.line + "\n");
    }
}

// The colour runs from the marker to the end of the value, and the line end stays outside it.
TEST_F(TerminalTest, WholeLineColouredWhenAColourIsGiven) {
    EXPECT_EQ(printed([] { print_result("Key mode", Good("100644")); }),
              colored("\u2713 Key mode: 100644", "green") + "\n");
    // An empty value drops the colon but keeps the colour.
    EXPECT_EQ(printed([] { print_result("Vpn", Skipped("")); }), colored("\u2205 Vpn", "grey") + "\n");
    // An empty colour name is treated like an absent one, so the line stays plain.
    EXPECT_EQ(printed([] { print_feedback("Plain", "x", std::string(), "?"); }), "? Plain: x\n");
    EXPECT_NE(colored("x", "green"), "x");  // colours are really written
}

// One module with a result of every kind. The module line shows its NAME option instead of
// kvt_cert_inspect, while function names are shown with blanks for underscores and a capital first
// letter. The Neutral result holds an absent value, so its line ends after the name.
TEST_F(TerminalTest, ReportLinesAndCounts) {
    const auto m = std::make_shared<PluginModule>("kvt_cert_inspect", "c.cpp",
                                                  kvt_plugins::ModuleOptions{.NAME = "Cert Inspect"});
    std::pair<int, int> counts;
    const std::string out = printed([&] {
        counts = print_results_and_count_bad_and_error(stream_of({
            ResultTreeNode(m),
            ResultTreeNode(function("current_date_and_time"), std::make_shared<Neutral>(Value())),
            ResultTreeNode(function("ca_certificate_package_version"),
                           std::make_shared<Bad>("3 is not \u2265 5")),
            ResultTreeNode(function("installed_vpn_certificate"),
                           std::make_shared<Skipped>("(not applicable)")),
            ResultTreeNode(function("apt_certificate_expiry_time"),
                           std::make_shared<Good>("2030-01-01 00:00:00")),
            ResultTreeNode(function("keyring_mode"), std::make_shared<Bad>("x")),
            ResultTreeNode(function("keyring_content"), std::make_shared<Error>("RuntimeError('x')")),
        }));
    });
    // Two Bad and one Error; the Skipped result is not counted as a failure.
    EXPECT_EQ(counts, std::make_pair(2, 1));
    EXPECT_EQ(out,
              "Cert Inspect\n"
              "\u2022 Current date and time\n" +
                  colored("\u2717 Ca certificate package version: 3 is not \u2265 5", "red") + "\n" +
                  colored("\u2205 Installed vpn certificate: (not applicable)", "grey") + "\n" +
                  colored("\u2713 Apt certificate expiry time: 2030-01-01 00:00:00", "green") + "\n" +
                  colored("\u2717 Keyring mode: x", "red") + "\n" +
                  colored("\u2620 Keyring content: RuntimeError('x')", "blue") + "\n");
}

// Local subclasses stand in for special failure kinds. An exact type comparison would miss both
// and give (0, 0), while the Skipped node checks that not everything without success is counted.
TEST_F(TerminalTest, KindsDerivedFromBadAndErrorCountAsThem) {
    struct WorseBad : Bad {
        using Bad::Bad;
    };
    struct WorseError : Error {
        using Error::Error;
    };
    std::pair<int, int> counts;
    printed([&] {
        counts = print_results_and_count_bad_and_error(stream_of({
            ResultTreeNode(function("a"), std::make_shared<WorseBad>("x")),
            ResultTreeNode(function("b"), std::make_shared<WorseError>("y")),
            ResultTreeNode(function("c"), std::make_shared<Skipped>("z")),
        }));
    });
    EXPECT_EQ(counts, std::make_pair(1, 1));
}

// Turning text off must not shorten the run: checks are evaluated as the stream is drawn, so
// stopping early would leave some out. The module node and three results make 4 nodes, of which
// two are Bad and one is an Error.
TEST_F(TerminalTest, TextOutputOffPrintsNothingButConsumesAndCountsAll) {
    context::set_create_text_output(false);
    int asked = 0;
    std::pair<int, int> counts;
    const std::string out = printed([&] {
        counts = print_results_and_count_bad_and_error(
            stream_of({ResultTreeNode(std::make_shared<PluginModule>("m", "m.cpp")),
                       ResultTreeNode(function("a"), std::make_shared<Bad>("x")),
                       ResultTreeNode(function("b"), std::make_shared<Error>("y")),
                       ResultTreeNode(function("c"), std::make_shared<Bad>("z"))},
                      &asked));
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(counts, std::make_pair(2, 1));
}

// A module that defines no checks still yields its own node. Its heading comes from the last part
// of the dotted name, so pkg.extra_checks becomes "Extra checks".
TEST_F(TerminalTest, ModuleWithoutChecksPrintsItsNameOnly) {
    // Starts at -1 so that the zeros checked below can only come from the call.
    std::pair<int, int> counts{-1, -1};
    const std::string out = printed([&] {
        counts = print_results_and_count_bad_and_error(
            evaluate::evaluate_plugins({std::make_shared<PluginModule>("pkg.extra_checks", "e.cpp")}));
    });
    EXPECT_EQ(out, "Extra checks\n");
    EXPECT_EQ(counts, std::make_pair(0, 0));
}

// Evaluation is lazy: a function runs only when the printer asks for the next node. Its debug line
// therefore stands directly before its own report line; evaluating everything first would put all
// debug lines ahead of the report.
TEST_F(TerminalTest, DebugLinesInterleaveWithReportLines) {
    // The level is shared by the whole program, so it is kept here and put back once the output
    // has been captured.
    const auto saved = kvt_cli::to_user::get_min_level();
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::DEBUG);
    const auto m = std::make_shared<PluginModule>("order", "order.cpp");
    m->define("first", 1, [](const kvt_plugins::Kwargs&) { return Value(1); });
    m->define("second", 2, [](const kvt_plugins::Kwargs&) { return Value(2); });
    const std::string out =
        printed([&] { print_results_and_count_bad_and_error(evaluate::evaluate_plugins({m})); });
    kvt_cli::to_user::set_min_level(saved);
    const auto grey = [](const std::string& s) { return colored(s, "grey") + "\n"; };
    // Debug lines are grey, while the module heading and the Neutral lines are plain. Neither
    // function has an expectation, which is why 1 and 2 appear with the neutral marker.
    EXPECT_EQ(out, grey("Evaluating plugins.") + grey("Evaluating plugin order from order.cpp") + "Order\n" +
                       grey("Evaluating function <function order.first>.") + "\u2022 First: 1\n" +
                       grey("Evaluating function <function order.second>.") + "\u2022 Second: 2\n");
}

// In devel mode a failing check throws out of the stream instead of ending in an Error result. The
// first check is printed before the second is evaluated, so its line survives; the counts are lost
// because the call never returns.
TEST_F(TerminalTest, FailureLeavingTheStreamKeepsPrintedLines) {
    const auto m = std::make_shared<PluginModule>("devel", "devel.cpp");
    m->define("ok", 1, [](const kvt_plugins::Kwargs&) { return Value(1); });
    m->define("broken", 2, [](const kvt_plugins::Kwargs&) -> Value { throw std::runtime_error("broken"); });
    context::set_devel_mode();
    // Captured by hand, so that the output is read only after the exception has been caught.
    testing::internal::CaptureStdout();
    EXPECT_THROW(print_results_and_count_bad_and_error(evaluate::evaluate_plugins({m})), std::runtime_error);
    const std::string out = testing::internal::GetCapturedStdout();
    // TearDown resets text output only, so devel mode has to be switched off here.
    context::set_devel_mode(false);
    EXPECT_EQ(out, "Devel\n\u2022 Ok: 1\n");
}

}  // namespace
}  // namespace kvt_inspect::terminal
