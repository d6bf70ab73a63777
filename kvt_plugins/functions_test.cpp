/*
 * Tests which functions are taken as checks and in what order, on two kinds of module. The package
 * registered by macros at the top combines its own checks with functions bound from two submodules
 * and from an unrelated module, so one expected list shows filter, ownership and order together.
 * The fixture tests build small modules by hand, which lets them choose line numbers freely and
 * set up aliases, rebound names and missing lines. Source positions count for the macro checks:
 * reordering them changes the expected lists.
 */
#include "kvt_plugins/functions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kvt_plugins/plugin.hpp"

// A plugin package "pkg.plugins" with two submodules, laid out as a package would be: the submodules'
// checks are defined first in the source, so their lines come before the package's own check.
namespace pkg_plugins_second_mod {
KVT_PLUGIN_MODULE(plugin_module, "pkg.plugins.second_mod");
// This line precedes that of r, yet r is expected first, as first_mod sorts before second_mod and
// the name part outranks the line.
KVT_CHECK(plugin_module, s) { return "s"; }
}  // namespace pkg_plugins_second_mod

namespace pkg_plugins_first_mod {
KVT_PLUGIN_MODULE(plugin_module, "pkg.plugins.first_mod");
KVT_CHECK(plugin_module, r) { return "r"; }
}  // namespace pkg_plugins_first_mod

// Another package whose functions the plugin imports under public names.
namespace other_tools {
KVT_PLUGIN_MODULE(plugin_module, "other.tools");
// "other" does not occur among the parts pkg and plugins, so find_functions leaves this function
// out when called for pkg.plugins.
KVT_CHECK(plugin_module, command_output) { return "output"; }
}  // namespace other_tools

namespace pkg_plugins {
KVT_PLUGIN_MODULE(plugin_module, "pkg.plugins", .NAME = "Pkg Plugins");
KVT_PLUGIN_BIND(plugin_module, second_mod, pkg_plugins_second_mod::plugin_module());
KVT_PLUGIN_BIND(plugin_module, s, pkg_plugins_second_mod::s_plugin_function());
KVT_PLUGIN_BIND(plugin_module, r, pkg_plugins_first_mod::r_plugin_function());
KVT_PLUGIN_BIND(plugin_module, command_output, other_tools::command_output_plugin_function());
KVT_PLUGIN_BIND(plugin_module, LIMIT, kvt_plugins::Value(3));
// Holds the line of zeta, so nothing may be put between this line and the check, and alpha has to
// follow on the very next line.
constexpr int kFirstCheckLine = __LINE__ + 1;
KVT_CHECK(plugin_module, zeta) { return 1; }
KVT_CHECK(plugin_module, alpha) { return 2; }
KVT_CHECK(plugin_module, _helper) { return 3; }
KVT_CHECK_KWARGS(plugin_module, greet, kwargs) {
    return "hello " + kvt_plugins::value::text_form(kwargs.at("who"));
}
}  // namespace pkg_plugins

namespace kvt_plugins::functions {
namespace {

// Gives the functions' own names, not the names they are bound under; tests with aliases have to
// keep the two apart.
std::vector<std::string> names_of(const std::vector<PluginFunctionPtr>& functions) {
    std::vector<std::string> names;
    for (const auto& f : functions) names.push_back(f->name());
    return names;
}

CheckCall returns(Value v) {
    return [v](const Kwargs&) { return v; };
}

TEST(IsPrivate, LeadingUnderscoreOnly) {
    EXPECT_TRUE(is_private("_x"));
    EXPECT_TRUE(is_private("__x__"));
    EXPECT_FALSE(is_private("x_"));
    EXPECT_FALSE(is_private(""));
    EXPECT_TRUE(is_public(""));
    EXPECT_FALSE(is_public("_"));
}

TEST(EndsWithStartOf, OwnershipTable) {
    using Parts = std::vector<std::string>;
    struct Case {
        Parts a;
        Parts b;
        bool expected;
    };
    // With pkg, plugins against pkg two parts have to match but only one is there, so a parent
    // package is not owned. In the last row all three parts x, y, x are found at the start of the
    // second list.
    const Case cases[] = {
        {{"kvt_cert_inspect"}, {"kvt_cert_inspect"}, true},
        {{"kvt_cert_inspect"}, {"kvt_inspect", "tools"}, false},
        {{"pkg", "plugins"}, {"pkg", "plugins", "checks"}, true},
        {{"pkg", "plugins"}, {"pkg"}, false},
        {{"pkg", "plugins"}, {"pkg", "other"}, false},
        {{"top", "pkg", "plugins"}, {"plugins", "checks"}, true},
        {{"x", "y", "x"}, {"x"}, false},
        {{"x", "y", "x"}, {"x", "y", "x", "z"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ends_with_start_of(c.a, c.b), c.expected)
            << testing::PrintToString(c.a) << " / " << testing::PrintToString(c.b);
    }
    EXPECT_THROW(ends_with_start_of({"a"}, {}), std::out_of_range);
}

TEST(LinenumberOfMember, FunctionsHaveTheirLineOthersMinusOne) {
    const auto with_line = std::make_shared<PluginFunction>("f", "m", 12, returns(1));
    const auto without_line = std::make_shared<PluginFunction>("g", "m", std::nullopt, returns(1));
    EXPECT_EQ(linenumber_of_member(BindingValue(with_line)), 12);
    EXPECT_EQ(linenumber_of_member(BindingValue(without_line)), -1);
    EXPECT_EQ(linenumber_of_member(BindingValue(Value("constant"))), -1);
}

TEST(FindFunctions, RegisteredPackageOrdersByDepthThenLastPartThenLine) {
    // zeta, alpha and greet have depth 2, r and s depth 3; alpha after zeta shows that the line
    // decides before the name.
    const auto found = find_functions(*pkg_plugins::plugin_module(), is_public);
    // The package's own checks in source order, then first_mod's r, then second_mod's s; the imported
    // command_output is left out although public, and so is the private helper.
    EXPECT_EQ(names_of(found), (std::vector<std::string>{"zeta", "alpha", "greet", "r", "s"}));
}

TEST(FindFunctions, RegistrationRecordsDefinitionLinesAndModules) {
    const auto zeta = pkg_plugins::zeta_plugin_function();
    EXPECT_EQ(zeta->first_line(), pkg_plugins::kFirstCheckLine);
    EXPECT_EQ(pkg_plugins::alpha_plugin_function()->first_line(), pkg_plugins::kFirstCheckLine + 1);
    EXPECT_EQ(zeta->defining_module(), "pkg.plugins");
    EXPECT_EQ(pkg_plugins_first_mod::r_plugin_function()->defining_module(), "pkg.plugins.first_mod");
    EXPECT_EQ(pkg_plugins::plugin_module()->source_file(), __FILE__);
    // Bindings in binding order: NAME first, then what the source binds, in source order.
    std::vector<std::string> bound;
    for (const auto& b : pkg_plugins::plugin_module()->bindings()) bound.push_back(b.name);
    EXPECT_EQ(bound, (std::vector<std::string>{"NAME", "second_mod", "s", "r", "command_output", "LIMIT",
                                               "zeta", "alpha", "_helper", "greet"}));
}

TEST(FindFunctions, WithoutFilterPrivateNamesToo) {
    // _helper stands between alpha and greet because its line does.
    EXPECT_EQ(names_of(find_functions(*pkg_plugins::plugin_module())),
              (std::vector<std::string>{"zeta", "alpha", "_helper", "greet", "r", "s"}));
}

TEST(FindFunctions, RegisteredChecksRunWithOrWithoutKwargs) {
    EXPECT_EQ((*pkg_plugins::greet_plugin_function())({{"who", "you"}}), Value("hello you"));
    EXPECT_EQ((*pkg_plugins::zeta_plugin_function())(), Value(1));
    try {
        (*pkg_plugins::zeta_plugin_function())({{"who", "you"}});
        FAIL();
    } catch (const value::TypeError& e) {
        EXPECT_STREQ(e.what(), "zeta() got an unexpected keyword argument 'who'");
    }
}

class FindFunctionsModule : public testing::Test {
  protected:
    // The fixture is built anew for each test, so bindings do not carry over. The functions are
    // defined in solo too, which makes the module own them.
    std::shared_ptr<PluginModule> module = std::make_shared<PluginModule>("solo", "solo.cpp");
};

TEST_F(FindFunctionsModule, AliasesCountOncePerPassingBindingName) {
    const auto check = module->define("check", 10, returns(1));
    module->bind("second_name", check);
    module->bind("_private_alias", check);
    // Three bindings lead to one function, two of them public, so the same pointer comes twice.
    const auto found = find_functions(*module, is_public);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], check);
    EXPECT_EQ(found[1], check);
}

TEST_F(FindFunctionsModule, SameLineOrderedByBindingNameNoLineFirst) {
    module->define("b", 10, returns(1));
    module->define("a", 10, returns(1));
    module->define("late", 20, returns(1));
    module->define("early", 5, returns(1));
    module->define("nowhere", std::nullopt, returns(1));
    // The lines compare as -1, 5, 10, 10, 20; the two at 10 fall back to the binding names, though
    // b was defined first.
    EXPECT_EQ(names_of(find_functions(*module, is_public)),
              (std::vector<std::string>{"nowhere", "early", "a", "b", "late"}));
}

TEST_F(FindFunctionsModule, BindingNamesSortByCodePointBeforeLines) {
    // Equal lines: the binding name decides, and upper case comes before lower case.
    const auto f = std::make_shared<PluginFunction>("f", "solo", 1, returns(1));
    const auto g = std::make_shared<PluginFunction>("g", "solo", 1, returns(1));
    module->bind("lower", f);
    module->bind("Upper", g);
    // U is byte 0x55 and l is 0x6C, so Upper and its function g come first.
    EXPECT_EQ(names_of(find_functions(*module)), (std::vector<std::string>{"g", "f"}));
}

TEST_F(FindFunctionsModule, ReboundNameKeepsPlaceTakesNewValue) {
    const auto first = module->define("check", 1, returns(1));
    module->bind("other", Value(0));
    const auto second = std::make_shared<PluginFunction>("replacement", "solo", 2, returns(2));
    module->bind("check", second);
    // The replacement takes over index 0 although it is bound after "other", so there are two
    // bindings and not three.
    ASSERT_EQ(module->bindings().size(), 2u);
    EXPECT_EQ(module->bindings()[0].name, "check");
    EXPECT_EQ(find_functions(*module), std::vector<PluginFunctionPtr>{second});
}

TEST_F(FindFunctionsModule, FilterAskedBeforeOwnershipAndItsFailurePasses) {
    module->define("check", 1, returns(1));
    std::vector<std::string> asked;
    find_functions(*module, NameFilter([&asked](std::string_view n) {
        asked.emplace_back(n);
        return false;
    }));
    EXPECT_EQ(asked, std::vector<std::string>{"check"});
    EXPECT_THROW(
        find_functions(*module, NameFilter([](std::string_view) -> bool { throw std::runtime_error("x"); })),
        std::runtime_error);
}

TEST_F(FindFunctionsModule, DecoratorsApplyInOrder) {
    const auto f = module->define("check", 1, returns(1), {display_name("First"), display_name("Second")});
    // Both decorators set NAME and the later one wins; text_form still shows the name given to
    // define.
    EXPECT_EQ(f->NAME, "Second");
    EXPECT_EQ(f->text_form(), "<function solo.check>");
}

}  // namespace
}  // namespace kvt_plugins::functions
