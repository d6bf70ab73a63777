// Plugin modules and their check functions, and the registration through which a module's own source
// declares both.
//
// A plugin module registers itself and its checks at load, in its own source file:
//
//     #include "kvt_inspect/expectations.hpp"
//     #include "kvt_plugins/plugin.hpp"
//
//     namespace my_checks {
//     using kvt_plugins::Value;
//     using namespace kvt_inspect::expectations;
//
//     // Defines `std::shared_ptr<kvt_plugins::PluginModule> plugin_module()`.
//     KVT_PLUGIN_MODULE(plugin_module, "my_checks", .NAME = "My Checks");
//
//     // A check without expectation: reported Neutral with its value.
//     KVT_CHECK(plugin_module, current_date_and_time) { return kvt_plugins::value::DateTime::now(); }
//
//     // Decorators follow the name and are applied from left to right (an analyser set later wins).
//     KVT_CHECK(plugin_module, package_version, expect_ge(20210119)) { return 20230311; }
//
//     // A check that takes the named arguments of the evaluation.
//     KVT_CHECK_KWARGS(plugin_module, greeting, kwargs) { return kwargs.at("who"); }
//
//     // Other names the module binds: a value, and a check of another module (left out of this
//     // module's checks, since this module does not define it).
//     KVT_PLUGIN_BIND(plugin_module, MISSING, Value("MISSING"));
//     KVT_PLUGIN_BIND(plugin_module, imported_check, other_checks::some_check_plugin_function());
//     }  // namespace my_checks
//
// Each check `c` is also a plain C++ function `kvt_plugins::Value c()` (or `c(const Kwargs&)`), and
// `c_plugin_function()` returns its PluginFunction, to bind it in another module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvt_plugins/value.hpp"

namespace kvt_inspect::result {
class Result;
}  // namespace kvt_inspect::result

namespace kvt_plugins {

class PluginFunction;
class PluginModule;
using PluginFunctionPtr = std::shared_ptr<PluginFunction>;
using PluginModulePtr = std::shared_ptr<PluginModule>;

// Named arguments handed to every check of an evaluation.
using Kwargs = std::map<std::string, Value, std::less<>>;

// What a check does: takes the named arguments (empty for none) and returns the check's value.
using CheckCall = std::function<Value(const Kwargs&)>;

// Judges a check's value. Its result kinds belong to the inspection framework built on this package,
// so only their name is known here; an empty Analyser means the check carries none.
using Analyser = std::function<std::shared_ptr<const kvt_inspect::result::Result>(const Value&)>;

// Applied to a check function when its module registers it; returns the very same function.
using AnyFunc = PluginFunction;
using DecoratorRT = std::function<AnyFunc&(AnyFunc&)>;

// One function bound in a plugin module. Has identity: bindings that hold the same function hold the
// same object.
class PluginFunction {
  public:
    // `first_line`: the line on which the definition begins in the defining module's source, if known.
    PluginFunction(std::string name, std::string defining_module, std::optional<int> first_line,
                   CheckCall call);
    PluginFunction(const PluginFunction&) = delete;
    PluginFunction& operator=(const PluginFunction&) = delete;

    // The identifier with which the function was defined, whatever the names that bind it.
    const std::string& name() const { return name_; }
    const std::string& defining_module() const { return defining_module_; }
    const std::optional<int>& first_line() const { return first_line_; }

    // Display name used instead of the one made from `name()`.
    std::optional<std::string> NAME;
    // Kept by an expectation; the last one stored wins.
    Analyser analyser;

    // Runs the check. Whatever the check throws passes unchanged.
    Value operator()(const Kwargs& kwargs = {}) const { return call_(kwargs); }

    // "<function my_checks.package_version>", for diagnostics.
    std::string text_form() const;

  private:
    std::string name_;
    std::string defining_module_;
    std::optional<int> first_line_;
    CheckCall call_;
};

// The display name, or names, of the plugin modules ordered before a module.
using AfterSpec = std::variant<std::string, std::vector<std::string>>;

// What a module binds under a top-level name: a function, another module, or any other value.
using BindingValue = std::variant<PluginFunctionPtr, PluginModulePtr, Value>;

struct Binding {
    std::string name;
    BindingValue value;
};

// The optional parts of a module, given at registration: KVT_PLUGIN_MODULE(m, "x", .NAME = "X").
struct ModuleOptions {
    std::optional<std::string> NAME = std::nullopt;
    std::optional<AfterSpec> AFTER = std::nullopt;
    // Present for a module that is a package: the directories that it spans.
    std::optional<std::vector<std::string>> package_directories = std::nullopt;
};

// A named unit that offers check functions. Has identity; not copyable.
class PluginModule {
  public:
    // A given NAME and AFTER are also bound under those names, as the module's first bindings.
    PluginModule(std::string dotted_name, std::string source_file, ModuleOptions options = {});
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // The full name, parts separated by ".".
    const std::string& dotted_name() const { return dotted_name_; }
    const std::string& source_file() const { return source_file_; }

    std::optional<std::string> NAME;
    std::optional<AfterSpec> AFTER;
    std::optional<std::vector<std::string>> package_directories;

    // Every top-level name in the order of its first binding.
    const std::vector<Binding>& bindings() const { return bindings_; }
    // Binds `name`; a name bound again keeps its place and takes the new value.
    void bind(std::string name, BindingValue value);

    // Defines a function of this module, binds it under its name, applies `decorators` in order and
    // returns it.
    PluginFunctionPtr define(std::string name, std::optional<int> first_line, CheckCall call,
                             const std::vector<DecoratorRT>& decorators = {});

    // "<module 'my_checks' from 'path/to/source.cpp'>", for diagnostics.
    std::string text_form() const;

  private:
    std::string dotted_name_;
    std::string source_file_;
    std::vector<Binding> bindings_;
};

// A decorator that gives a check its display name.
DecoratorRT display_name(std::string name);

// The plugin modules registered through KVT_PLUGIN_MODULE so far, in registration order.
const std::vector<PluginModulePtr>& registered_plugin_modules();

namespace detail {
PluginModulePtr register_module(std::string dotted_name, std::string source_file, ModuleOptions options);
// Wraps a check without parameters; named arguments given to it throw value::TypeError.
CheckCall without_kwargs(std::string name, Value (*function)());
struct Registrar {
    template <typename F>
    explicit Registrar(F&& f) {
        std::forward<F>(f)();
    }
};
}  // namespace detail

}  // namespace kvt_plugins

#define KVT_PLUGINS_CONCAT_INNER(a, b) a##b
#define KVT_PLUGINS_CONCAT(a, b) KVT_PLUGINS_CONCAT_INNER(a, b)

// Defines `std::shared_ptr<kvt_plugins::PluginModule> accessor()` for the module `dotted_name` whose
// source is this file, and registers it at load. Further arguments initialise ModuleOptions.
#define KVT_PLUGIN_MODULE(accessor, dotted_name, ...)                                          \
    ::kvt_plugins::PluginModulePtr accessor() {                                                \
        static const ::kvt_plugins::PluginModulePtr kvt_plugins_module =                       \
            ::kvt_plugins::detail::register_module(dotted_name, __FILE__,                      \
                                                   ::kvt_plugins::ModuleOptions{__VA_ARGS__}); \
        return kvt_plugins_module;                                                             \
    }                                                                                          \
    [[maybe_unused]] static const ::kvt_plugins::detail::Registrar KVT_PLUGINS_CONCAT(         \
        kvt_plugins_module_registrar_, accessor) {                                             \
        [] { accessor(); }                                                                     \
    }

// Defines the check `name` of the module returned by `module_accessor`, beginning on this line, with
// the decorators that follow; the function body follows the macro. The check takes no arguments.
#define KVT_CHECK(module_accessor, name, ...)                                                           \
    ::kvt_plugins::Value name();                                                                        \
    ::kvt_plugins::PluginFunctionPtr name##_plugin_function() {                                         \
        static const ::kvt_plugins::PluginFunctionPtr kvt_plugins_function = module_accessor()->define( \
            #name, __LINE__, ::kvt_plugins::detail::without_kwargs(#name, &name), {__VA_ARGS__});       \
        return kvt_plugins_function;                                                                    \
    }                                                                                                   \
    [[maybe_unused]] static const ::kvt_plugins::detail::Registrar kvt_plugins_check_registrar_##name{  \
        [] { name##_plugin_function(); }};                                                              \
    ::kvt_plugins::Value name()

// As KVT_CHECK, for a check that takes the named arguments as `const Kwargs& kwargs_name`.
#define KVT_CHECK_KWARGS(module_accessor, name, kwargs_name, ...)                                       \
    ::kvt_plugins::Value name(const ::kvt_plugins::Kwargs&);                                            \
    ::kvt_plugins::PluginFunctionPtr name##_plugin_function() {                                         \
        static const ::kvt_plugins::PluginFunctionPtr kvt_plugins_function =                            \
            module_accessor()->define(#name, __LINE__, ::kvt_plugins::CheckCall(&name), {__VA_ARGS__}); \
        return kvt_plugins_function;                                                                    \
    }                                                                                                   \
    [[maybe_unused]] static const ::kvt_plugins::detail::Registrar kvt_plugins_check_registrar_##name{  \
        [] { name##_plugin_function(); }};                                                              \
    ::kvt_plugins::Value name([[maybe_unused]] const ::kvt_plugins::Kwargs& kwargs_name)

// Binds `name` in the module at load, in source order, to `value_expr` (a Value, a PluginFunctionPtr
// or a PluginModulePtr).
#define KVT_PLUGIN_BIND(module_accessor, name, value_expr)                              \
    [[maybe_unused]] static const ::kvt_plugins::detail::Registrar KVT_PLUGINS_CONCAT(  \
        kvt_plugins_bind_registrar_, __LINE__) {                                        \
        [] { module_accessor()->bind(#name, ::kvt_plugins::BindingValue(value_expr)); } \
    }
