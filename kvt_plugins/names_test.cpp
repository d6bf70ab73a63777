/*
 * Checks how identifiers become readable names and how objects get and keep theirs. Each object is
 * created fresh inside its test, because the memo outlives the single test and answers by address.
 */
#include "kvt_plugins/names.hpp"

#include <gtest/gtest.h>

namespace kvt_plugins::names {
namespace {

// Supplies a callable for constructing functions; naming reads only the identifier and NAME, so it
// is not run.
CheckCall returns_none() {
    return [](const Kwargs&) { return Value(); };
}

TEST(HumanName, IdentifierTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"ca_certificate_package_version", "Ca certificate package version"},
        {"korvanth_apt_keyring_mode", "Korvanth apt keyring mode"},
        {"apt_certificacte_validity_start_time", "Apt certificacte validity start time"},
        {"VPN_check", "Vpn check"},
        {"installed_VPN_certificate", "Installed VPN certificate"},
        {"a__b", "A  b"},
        {"_x", " x"},
        {"x_", "X "},
        {"", ""},
        {"\u00e9t\u00e9_X", "\u00e9t\u00e9 X"},  // outside ASCII nothing is re-cased
    };
    for (const auto& [identifier, display] : cases) EXPECT_EQ(_human_name(identifier), display) << identifier;
}

TEST(HumanObjectName, NameUnchangedElseLastPartMadeReadable) {
    const auto named =
        std::make_shared<PluginModule>("kvt_cert_inspect", "x.cpp", ModuleOptions{.NAME = "Cert Inspect"});
    const auto unnamed = std::make_shared<PluginModule>("pkg.extra_checks", "y.cpp");
    const auto function = std::make_shared<PluginFunction>("ca_certificate_package_version",
                                                           "kvt_cert_inspect", 3, returns_none());
    EXPECT_EQ(human_object_name(named), "Cert Inspect");
    EXPECT_EQ(human_object_name(unnamed), "Extra checks");
    EXPECT_EQ(human_object_name(function), "Ca certificate package version");
    function->NAME.reset();
    // A new object is needed here, since `function` already has a remembered name and setting its
    // NAME would no longer show.
    const auto displayed = std::make_shared<PluginFunction>("f", "m", 1, returns_none());
    displayed->NAME = "shown AS is";
    // Wrapping in BindingValue exercises the variant overload, which must reach the same lookup as
    // the direct call.
    EXPECT_EQ(human_object_name(BindingValue(displayed)), "shown AS is");
    // A plain value has no NAME, so its text form is expected, with the text inside the list
    // quoted.
    EXPECT_EQ(human_object_name(value::list({1, "a"})), "[1, 'a']");
}

TEST(HumanObjectName, RememberedPerObjectAcrossNameChanges) {
    const auto module = std::make_shared<PluginModule>("pkg.first_name", "z.cpp");
    EXPECT_EQ(human_object_name(module), "First name");
    // The first request above has filled the memo, so this assignment must have no effect on the
    // name returned below.
    module->NAME = "Renamed";
    EXPECT_EQ(human_object_name(module), "First name");
    // Another object of the same name is another entry.
    const auto other =
        std::make_shared<PluginModule>("pkg.first_name", "z.cpp", ModuleOptions{.NAME = "Other"});
    EXPECT_EQ(human_object_name(other), "Other");
}

}  // namespace
}  // namespace kvt_plugins::names
