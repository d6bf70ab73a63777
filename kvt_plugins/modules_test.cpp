/*
 * Tests discovery, ranking, loading and name merging of plugin modules against small packages that
 * exist only as entries in the loader's registry. The fixture fills that registry before the first
 * case, and cases then reach the packages by dotted name, mostly along the chain load,
 * get_plugin_module, find_and_import_plugins. Registry entries, loaded modules and the counter of
 * failed initialiser calls outlive a single case, so new test packages need unused dotted names.
 * Cases about AFTER lists, circles and name merging build their modules in place and leave the
 * registry alone.
 */
#include "kvt_plugins/modules.hpp"

#include <gtest/gtest.h>

#include "kvt_plugins/names.hpp"

namespace kvt_plugins::modules {
namespace {

// A description maker for the registry: a module with an optional NAME and AFTER.
std::function<PluginModulePtr()> described(std::string dotted_name,
                                           std::optional<std::string> NAME = std::nullopt,
                                           std::optional<AfterSpec> AFTER = std::nullopt) {
    // Captures by value because the loader calls this at the module's first load, long after the
    // parameters of described are gone.
    return [=] {
        return std::make_shared<PluginModule>(dotted_name, __FILE__,
                                              ModuleOptions{.NAME = NAME, .AFTER = AFTER});
    };
}

// Counts runs of the initialiser of broken.plugins, so that a test can tell a repeated attempt
// from a remembered failure.
int failing_initialiser_calls = 0;

// Small packages that exist only in this test binary, laid out as directories of the registry.
void register_test_packages() {
    // SetUp calls this before each test, but a second registration of a name throws
    // std::logic_error; the flag limits the work to one pass per process.
    static bool done = false;
    if (done) return;
    done = true;
    const auto add = [](LoadableModule m) { register_loadable_module(std::move(m)); };

    // Three plugins ranked by AFTER: X after Y, Z after a name that no module has.
    add({.dotted_name = "rank", .initialise = described("rank"), .package_directories = {{"/t/rank"}}});
    add({.dotted_name = "rank.plugins", .initialise = nullptr, .package_directories = {{"/t/rank/plugins"}}});
    // AFTER holds display names, not dotted names: "Y" refers to the NAME of rank.plugins.y. That
    // puts X on level 1, one above Y on level 0.
    add({.dotted_name = "rank.plugins.x", .initialise = described("rank.plugins.x", "X", "Y")});
    add({.dotted_name = "rank.plugins.y", .initialise = described("rank.plugins.y", "Y")});
    add({.dotted_name = "rank.plugins.z",
         .initialise = described("rank.plugins.z", "Z", std::vector<std::string>{"W"})});

    // Display names that only code-point order and stability tell apart.
    add({.dotted_name = "names", .initialise = described("names"), .package_directories = {{"/t/names"}}});
    add({.dotted_name = "names.plugins",
         .initialise = nullptr,
         .package_directories = {{"/t/names/plugins"}}});
    // The first two modules share the key (0, "Twin"), so only discovery order, a before b, can
    // separate them.
    add({.dotted_name = "names.plugins.a", .initialise = described("names.plugins.a", "Twin")});
    add({.dotted_name = "names.plugins.b", .initialise = described("names.plugins.b", "Twin")});
    add({.dotted_name = "names.plugins.c", .initialise = described("names.plugins.c", "apple")});
    add({.dotted_name = "names.plugins.d", .initialise = described("names.plugins.d", "Zebra")});
    // The escapes are the UTF-8 bytes of a capital A with diaeresis. Their first byte is above
    // every ASCII letter, so the name sorts after "apple", where a locale-aware order would put it
    // near the front.
    add({.dotted_name = "names.plugins.e", .initialise = described("names.plugins.e", "\xc3\x84rger")});
    // Enough equal keys that only a stable sort keeps their order.
    add({.dotted_name = "many", .initialise = described("many"), .package_directories = {{"/t/many"}}});
    add({.dotted_name = "many.plugins", .initialise = nullptr, .package_directories = {{"/t/many/plugins"}}});
    for (int i = 0; i < 40; ++i) {
        // The zero padding makes name order equal to number order: without it m10 would be
        // discovered before m2.
        const std::string name = "many.plugins.m" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        // Multiples of 3 become "Third" (14 modules, 0 to 39), the other 26 "Rest", so the two
        // groups are interleaved in discovery order and sorting has to move many equal keys past
        // others.
        add({.dotted_name = name, .initialise = described(name, i % 3 ? "Rest" : "Third")});
    }

    // Modules directly in the plugin package, a sub-package with and one without an initialiser.
    add({.dotted_name = "disc", .initialise = described("disc"), .package_directories = {{"/t/disc"}}});
    add({.dotted_name = "disc.plugins",
         .initialise = described("disc.plugins"),
         .package_directories = {{"/t/disc/plugins"}}});
    // Registered before alpha on purpose for the checks: a listing in registration order would
    // give zeta first and fail them.
    add({.dotted_name = "disc.plugins.zeta", .initialise = described("disc.plugins.zeta")});
    add({.dotted_name = "disc.plugins.alpha", .initialise = described("disc.plugins.alpha")});
    add({.dotted_name = "disc.plugins.sub",
         .initialise = described("disc.plugins.sub"),
         .package_directories = {{"/t/disc/plugins/sub"}}});
    add({.dotted_name = "disc.plugins.sub.inner", .initialise = described("disc.plugins.sub.inner")});
    // With no initialiser, ns is not listed as an entry itself, yet the search must still go
    // through it to reach leaf.
    add({.dotted_name = "disc.plugins.ns",
         .initialise = nullptr,
         .package_directories = {{"/t/disc/plugins/ns"}}});
    add({.dotted_name = "disc.plugins.ns.leaf", .initialise = described("disc.plugins.ns.leaf")});

    // A package over two directories (the first also written a second way), both holding the
    // sub-package ns without an initialiser and the package both with one.
    add({.dotted_name = "span",
         .initialise = nullptr,
         .package_directories = {{"/t/span1", "/t/span2", "/t/./span1/"}}});
    add({.dotted_name = "span.top1", .initialise = described("span.top1"), .directory = "/t/span1"});
    // The directory has to be given here: by default a module lies in the first directory of its
    // parent package, which would be /t/span1.
    add({.dotted_name = "span.top2", .initialise = described("span.top2"), .directory = "/t/span2"});
    // One package present under both directories of span, so it turns up in two listings and must
    // still be reported once.
    add({.dotted_name = "span.both",
         .initialise = described("span.both"),
         .package_directories = {{"/t/span1/both", "/t/span2/both"}}});
    add({.dotted_name = "span.ns",
         .initialise = nullptr,
         .package_directories = {{"/t/span1/ns", "/t/span2/ns"}}});
    add({.dotted_name = "span.ns.a", .initialise = described("span.ns.a"), .directory = "/t/span1/ns"});
    add({.dotted_name = "span.ns.b", .initialise = described("span.ns.b"), .directory = "/t/span2/ns"});

    // Namespace packages inside namespace packages, two and three levels deep.
    add({.dotted_name = "nest2", .initialise = nullptr, .package_directories = {{"/t/nest2"}}});
    add({.dotted_name = "nest2.outer_ns",
         .initialise = nullptr,
         .package_directories = {{"/t/nest2/outer_ns"}}});
    add({.dotted_name = "nest2.outer_ns.inner_ns",
         .initialise = nullptr,
         .package_directories = {{"/t/nest2/outer_ns/inner_ns"}}});
    add({.dotted_name = "nest2.outer_ns.inner_ns.m", .initialise = described("nest2.outer_ns.inner_ns.m")});
    add({.dotted_name = "nest3", .initialise = nullptr, .package_directories = {{"/t/nest3"}}});
    add({.dotted_name = "nest3.a", .initialise = nullptr, .package_directories = {{"/t/nest3/a"}}});
    add({.dotted_name = "nest3.a.b", .initialise = nullptr, .package_directories = {{"/t/nest3/a/b"}}});
    add({.dotted_name = "nest3.a.b.c", .initialise = nullptr, .package_directories = {{"/t/nest3/a/b/c"}}});
    // The only real module under nest3, three namespace levels down; how often it is found shows
    // how the search recurses.
    add({.dotted_name = "nest3.a.b.c.m", .initialise = described("nest3.a.b.c.m")});

    // What the loader refuses.
    add({.dotted_name = "plain", .initialise = described("plain")});
    // Registration succeeds although the needed name does not exist; needs are looked at when the
    // module is loaded.
    add({.dotted_name = "needy", .initialise = described("needy"), .needs = {"not_there"}});
    // An empty list is not the same as none: hollow is a package that spans no directory, while
    // plain is no package. The vector type is spelled out because a bare {} would leave the
    // optional empty.
    add({.dotted_name = "hollow",
         .initialise = described("hollow"),
         .package_directories = std::vector<Directory>{}});
    add({.dotted_name = "broken", .initialise = described("broken"), .package_directories = {{"/t/broken"}}});
    // The return type is written out because a lambda that only throws would deduce void, which
    // does not convert to a function returning PluginModulePtr.
    add({.dotted_name = "broken.plugins", .initialise = []() -> PluginModulePtr {
             ++failing_initialiser_calls;
             throw std::runtime_error("initialiser failed");
         }});
    add({.dotted_name = "lacking",
         .initialise = described("lacking"),
         .package_directories = {{"/t/lacking"}}});
    // This submodule is registered, but its need is not, so its load fails with
    // ModuleNotFoundError for a name other than its own.
    add({.dotted_name = "lacking.plugins",
         .initialise = described("lacking.plugins"),
         .package_directories = {{"/t/lacking/plugins"}},
         .needs = {"not_there"}});
}

PluginModulePtr registered_by_macro() {
    // The static keeps one object for every call, which lets a test compare the loader's result
    // with a direct call by pointer.
    static const PluginModulePtr module =
        std::make_shared<PluginModule>("by_macro", __FILE__, ModuleOptions{});
    return module;
}
KVT_LOADABLE_MODULE("by_macro", registered_by_macro);

class ModulesTest : public ::testing::Test {
  protected:
    void SetUp() override { register_test_packages(); }

    static std::vector<std::string> display_names(const std::vector<PluginModulePtr>& modules) {
        std::vector<std::string> names;
        for (const auto& module : modules) names.push_back(human_object_name(module));
        return names;
    }
    static std::vector<std::string> dotted_names(const std::vector<PluginModulePtr>& modules) {
        std::vector<std::string> names;
        for (const auto& module : modules) names.push_back(module->dotted_name());
        return names;
    }
    static std::vector<std::string> entry_names(const std::vector<ModuleEntry>& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        return names;
    }
    // Goes the whole way from a package name to its plugins. A package without a loadable
    // "plugins" submodule gives nullptr in the middle and thus an empty list, not a failure.
    static std::vector<PluginModulePtr> plugins_of(const std::string& package, bool sort = true) {
        return find_and_import_plugins(get_plugin_module(load(package)), sort);
    }
};

using Names = std::vector<std::string>;

TEST_F(ModulesTest, RanksByAfterLevelThenDisplayName) {
    // By name alone X would come first; its level 1 moves it behind Y and Z, both on level 0.
    EXPECT_EQ(display_names(plugins_of("rank")), (Names{"Y", "Z", "X"}));
    EXPECT_EQ(display_names(plugins_of("rank", false)), (Names{"X", "Y", "Z"}));

    const auto keys = calc_module_to_rank_key_map(plugins_of("rank"));
    EXPECT_EQ(keys.at(load("rank.plugins.x")), (RankKey{1, "X"}));
    // Z is AFTER "W", which no module is called; such a name adds no level, so Z stays on 0.
    EXPECT_EQ(keys.at(load("rank.plugins.z")), (RankKey{0, "Z"}));
}

TEST_F(ModulesTest, EqualKeysKeepDiscoveryOrderAndNamesCompareByCodePoint) {
    const auto plugins = plugins_of("names");
    // Plain byte comparison puts capitals before small letters, hence "Zebra" before "apple".
    EXPECT_EQ(display_names(plugins), (Names{"Twin", "Twin", "Zebra", "apple", "\xc3\x84rger"}));
    EXPECT_EQ(plugins[0], load("names.plugins.a"));
    EXPECT_EQ(plugins[1], load("names.plugins.b"));

    const auto discovered = plugins_of("many", false);
    // Builds the result of a stable sort by hand: one pass over the discovery order for each
    // display name, with "Rest" before "Third" as in the sorted keys.
    std::vector<PluginModulePtr> expected;
    for (const char* name : {"Rest", "Third"}) {
        for (const auto& module : discovered) {
            if (human_object_name(module) == name) expected.push_back(module);
        }
    }
    EXPECT_EQ(plugins_of("many"), expected);
}

TEST_F(ModulesTest, OneTextAfterActsAsAOneElementList) {
    for (const AfterSpec& after : {AfterSpec("Base"), AfterSpec(std::vector<std::string>{"Base"})}) {
        const auto base = std::make_shared<PluginModule>("m.base", "", ModuleOptions{.NAME = "Base"});
        // "Aardvark" sorts before "Base" by name and is also passed first below, so neither name
        // nor input order could account for its level 1.
        const auto late =
            std::make_shared<PluginModule>("m.late", "", ModuleOptions{.NAME = "Aardvark", .AFTER = after});
        EXPECT_EQ(get_after_list(late), (Names{"Base"}));
        const auto keys = calc_module_to_rank_key_map({late, base});
        EXPECT_EQ(keys.at(late), (RankKey{1, "Aardvark"}));
        EXPECT_EQ(keys.at(base), (RankKey{0, "Base"}));
    }
}

TEST_F(ModulesTest, AfterListIsRememberedPerModule) {
    const auto module =
        std::make_shared<PluginModule>("m.after", "", ModuleOptions{.AFTER = AfterSpec("One")});
    const auto without = std::make_shared<PluginModule>("m.none", "");
    EXPECT_EQ(get_after_list(without), Names{});
    EXPECT_EQ(get_after_list(module), (Names{"One"}));
    // The first get_after_list call fixed the answer, so this change has no effect on it. Code
    // that alters AFTER must do so before the module is first ranked or queried.
    module->AFTER = std::vector<std::string>{"Two", "Three"};
    EXPECT_EQ(get_after_list(module), (Names{"One"}));
}

TEST_F(ModulesTest, CircleOfAfterListsFailsTheRanking) {
    const auto a =
        std::make_shared<PluginModule>("c.a", "", ModuleOptions{.NAME = "A", .AFTER = AfterSpec("B")});
    const auto b =
        std::make_shared<PluginModule>("c.b", "", ModuleOptions{.NAME = "B", .AFTER = AfterSpec("A")});
    EXPECT_THROW(calc_module_to_rank_key_map({a, b}), std::invalid_argument);
    // A module that names itself is a circle of one: its only dependency can never be resolved
    // before it.
    const auto self =
        std::make_shared<PluginModule>("c.self", "", ModuleOptions{.NAME = "S", .AFTER = AfterSpec("S")});
    try {
        calc_module_to_rank_key_map({self});
        // FAIL records the failure and returns from the test; it throws nothing that the handler
        // below could catch.
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Couldn't resolve dependency graph. Remaining items:\n- S: ['S']");
    }
}

TEST_F(ModulesTest, DiscoveryOrderIsPackageFirstThenSubPackagesDirectoryByDirectory) {
    // The package's own directory comes first, by name: alpha, sub, zeta. Then the sub-packages
    // follow in ascending order, ns before sub, each with its contents.
    EXPECT_EQ(iter_namespace(load("disc.plugins")),
              (std::vector<ModuleEntry>{{"disc.plugins.alpha", false},
                                        {"disc.plugins.sub", true},
                                        {"disc.plugins.zeta", false},
                                        {"disc.plugins.ns.leaf", false},
                                        {"disc.plugins.sub.inner", false}}));
    EXPECT_EQ(dotted_names(plugins_of("disc", false)),
              (Names{"disc.plugins.alpha", "disc.plugins.sub", "disc.plugins.zeta", "disc.plugins.ns.leaf",
                     "disc.plugins.sub.inner"}));
    // No module here has an AFTER, so all are on level 0 and the display name decides. Without a
    // NAME it comes from the last part of the dotted name, as in "Leaf" for disc.plugins.ns.leaf.
    EXPECT_EQ(display_names(plugins_of("disc")), (Names{"Alpha", "Inner", "Leaf", "Sub", "Zeta"}));
}

TEST_F(ModulesTest, PackageOverTwoDirectoriesListsEachModuleOnce) {
    // span.ns covers both directories, so searching it from /t/span1 already yields a and b; the
    // same names met again from /t/span2, or from the second spelling of /t/span1, are dropped.
    EXPECT_EQ(entry_names(iter_namespace(load("span"))),
              (Names{"span.both", "span.top1", "span.top2", "span.ns.a", "span.ns.b"}));
    // Loading span.ns gives a and b whichever directory led to it; a is in the list of found
    // names, so b alone remains.
    EXPECT_EQ(entry_names(_get_unique_new_modules("/t/span2", "span", {"span.ns.a"})), (Names{"span.ns.b"}));
}

TEST_F(ModulesTest, NestedNamespacePackagesListAModuleOncePerEnclosingLevel) {
    EXPECT_EQ(sub_packages_below("/t/nest2"), (Names{"outer_ns", "outer_ns.inner_ns"}));
    // m is reached once through outer_ns, which searches its own inner_ns, and once through
    // outer_ns.inner_ns, which is itself below nest2. Names are checked against those found
    // earlier, not within one such pass, so both stay.
    EXPECT_EQ(entry_names(iter_namespace(load("nest2"))),
              (Names{"nest2.outer_ns.inner_ns.m", "nest2.outer_ns.inner_ns.m"}));
    const auto found = find_and_import_plugins(load("nest2"));
    ASSERT_EQ(found.size(), 2u);
    // The repeated entry loads to the same object, so a caller that needs distinct plugins has to
    // remove duplicates itself.
    EXPECT_EQ(found[0], found[1]);
    // Each added level doubles the count: a package with m directly inside gives 1, one level
    // above it 1, two levels 2, and three levels 1 + 1 + 2 = 4.
    EXPECT_EQ(find_and_import_plugins(load("nest3")).size(), 4u);
}

TEST_F(ModulesTest, LoaderGivesTheSameModuleOrNotFound) {
    EXPECT_EQ(load("rank.plugins.x"), load("rank.plugins.x"));
    EXPECT_EQ(load("by_macro"), registered_by_macro());
    EXPECT_EQ(package_directories(*load("rank.plugins")), (std::vector<Directory>{"/t/rank/plugins"}));

    // The message names the module that actually failed: the missing parent for nope.deeper, since
    // parents load first, and the missing need for needy. For plain.sub the parent loads but is no
    // package, which adds the second half of the text.
    const std::vector<std::pair<std::string, std::string>> missing = {
        {"nope", "No module named 'nope'"},
        {"nope.deeper", "No module named 'nope'"},
        {"needy", "No module named 'not_there'"},
        {"plain.sub", "No module named 'plain.sub'; 'plain' is not a package"},
    };
    for (const auto& [name, message] : missing) {
        try {
            load(name);
            // ADD_FAILURE does not leave the function, so the remaining names are still tried.
            ADD_FAILURE() << name << " loaded";
        } catch (const ModuleNotFoundError& e) {
            // Compares text, not addresses, because message is a std::string.
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_THROW(register_loadable_module({.dotted_name = "rank", .initialise = described("rank")}),
                 std::logic_error);
}

TEST_F(ModulesTest, MissingPluginsSubmoduleIsAbsentOtherFailuresPass) {
    // Three ways to have no plugins: plain is no package, span has no such submodule, and
    // lacking.plugins needs a module that does not exist. All give nullptr.
    EXPECT_EQ(get_plugin_module(load("plain")), nullptr);
    EXPECT_EQ(get_plugin_module(load("span")), nullptr);
    EXPECT_EQ(get_plugin_module(load("lacking")), nullptr);
    EXPECT_EQ(find_and_import_plugins(nullptr), std::vector<PluginModulePtr>{});
    EXPECT_EQ(get_plugin_module(load("rank")), load("rank.plugins"));

    // The counter is compared with its earlier value because it is never reset, so the check also
    // holds if the test runs more than once in a process.
    const int before = failing_initialiser_calls;
    EXPECT_THROW(get_plugin_module(load("broken")), std::runtime_error);
    EXPECT_THROW(get_plugin_module(load("broken")), std::runtime_error);
    // Both attempts ran the initialiser: a failed load leaves nothing behind that would answer the
    // second call.
    EXPECT_EQ(failing_initialiser_calls, before + 2);
}

TEST_F(ModulesTest, IterNamespaceNeedsAPackageWithDirectories) {
    EXPECT_THROW(iter_namespace(load("plain")), std::invalid_argument);
    EXPECT_THROW(find_and_import_plugins(load("plain")), std::invalid_argument);
    // AssertionError and std::invalid_argument are siblings under std::logic_error, so neither
    // expectation here would accept the other's exception.
    EXPECT_THROW(iter_namespace(load("hollow")), AssertionError);
}

TEST_F(ModulesTest, SameDirectoryComparesNormalForms) {
    EXPECT_TRUE(same_directory("/t/a", "/t/a/"));
    EXPECT_TRUE(same_directory("/t/./a", "/t/b/../a"));
    EXPECT_FALSE(same_directory("/t/a", "/t/b"));
    // A relative path is not completed from a working directory, so the leading slash makes a
    // difference.
    EXPECT_FALSE(same_directory("/t/a", "t/a"));
    EXPECT_THROW(same_directory("", "/t"), std::invalid_argument);
}

// Bindings of two modules, as imports would make them.
struct ImportFixture {
    // Binding this one object in both modules is the allowed case of a shared name; own_a and
    // own_b are separate objects for the cases that must clash.
    PluginFunctionPtr shared =
        std::make_shared<PluginFunction>("check", "framework", 3, [](const Kwargs&) { return Value(1); });
    PluginFunctionPtr own_a =
        std::make_shared<PluginFunction>("check_a", "a", 1, [](const Kwargs&) { return Value(2); });
    PluginFunctionPtr own_b =
        std::make_shared<PluginFunction>("check_b", "b", 1, [](const Kwargs&) { return Value(3); });
    PluginModulePtr a = std::make_shared<PluginModule>("a", "");
    PluginModulePtr b = std::make_shared<PluginModule>("b", "");
};

TEST_F(ModulesTest, ImportAllMergesPublicNamesOfTheSameObjects) {
    ImportFixture f;
    f.a->bind("check", f.shared);
    f.a->bind("LIMIT", Value(5));
    // Both modules bind _helper to different functions. Were names with a leading underscore not
    // skipped, the merge would throw here.
    f.a->bind("_helper", f.own_a);
    f.b->bind("check", f.shared);
    // A separate Value equal to the first: plain values are compared by content, functions and
    // modules by identity.
    f.b->bind("LIMIT", Value(5));
    f.b->bind("_helper", f.own_b);
    f.b->bind("module", f.a);
    NameTable target;
    import_all_from_modules_into({f.a, f.b}, target);
    // The three names are check, LIMIT and module; the repeated ones are stored once.
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(target.at("check"), BindingValue(f.shared));
    EXPECT_EQ(target.at("LIMIT"), BindingValue(Value(5)));
    EXPECT_EQ(target.at("module"), BindingValue(f.a));
    EXPECT_EQ(target.count("_helper"), 0u);
}

TEST_F(ModulesTest, ImportAllRefusesDifferentObjectsUnderOneName) {
    // Puts the two bindings under one name in two modules, with "early" before the clash and
    // "late" after it, to show how far the merge got.
    const auto conflict = [](const BindingValue& first, const BindingValue& second) {
        ImportFixture f;
        f.a->bind("early", Value("kept"));
        f.a->bind("check", first);
        f.b->bind("check", second);
        f.b->bind("late", Value("never"));
        NameTable target;
        try {
            import_all_from_modules_into({f.a, f.b}, target);
            ADD_FAILURE() << "no failure";
        } catch (const ImportError& e) {
            EXPECT_STREQ(e.what(),
                         "Tried to import different objects with same name into the same namespace");
        }
        // The merge is not undone on failure: what was stored before the clash stays, and nothing
        // after it is added. A caller that needs all or nothing should fill a temporary table.
        EXPECT_EQ(target.count("early"), 1u);
        EXPECT_EQ(target.count("late"), 0u);
    };
    ImportFixture f;
    conflict(f.own_a, f.own_b);
    conflict(Value(5), Value(6));
    // The number 1 and true count as different values, so the comparison takes the kind of value
    // into account.
    conflict(Value(1), Value(true));
    // A function and a text clash even though the text equals the function's bound name.
    conflict(f.own_a, Value("check"));
}

}  // namespace
}  // namespace kvt_plugins::modules
