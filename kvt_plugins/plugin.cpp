/*
 * Builds plugin modules and their functions and keeps the registry of modules. A module is
 * registered first; its functions are then defined through it, decorated, and bound in its ordered
 * list of names. The registry and the bindings hold shared pointers, so a registered module keeps
 * its functions alive.
 */
#include "kvt_plugins/plugin.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kvt_plugins {

PluginFunction::PluginFunction(std::string name, std::string defining_module, std::optional<int> first_line,
                               CheckCall call)
    : name_(std::move(name)),
      defining_module_(std::move(defining_module)),
      first_line_(first_line),
      call_(std::move(call)) {}

std::string PluginFunction::text_form() const {
    return fmt::format("<function {}.{}>", defining_module_, name_);
}

PluginModule::PluginModule(std::string dotted_name, std::string source_file, ModuleOptions options)
    : NAME(std::move(options.NAME)),
      AFTER(std::move(options.AFTER)),
      package_directories(std::move(options.package_directories)),
      dotted_name_(std::move(dotted_name)),
      source_file_(std::move(source_file)) {
    // NAME is bound before AFTER, which fixes their places at the front. The bindings are copies
    // made now: assigning the member later does not alter them.
    if (NAME) bind("NAME", Value(*NAME));
    if (AFTER) {
        if (const auto* one = std::get_if<std::string>(&*AFTER)) {
            bind("AFTER", Value(*one));
        } else {
            bind("AFTER", Value(std::get<std::vector<std::string>>(*AFTER)));
        }
    }
}

void PluginModule::bind(std::string name, BindingValue value) {
    // A linear search over a vector keeps the order of first binding, which a sorted map would
    // lose.
    const auto it = std::find_if(bindings_.begin(), bindings_.end(),
                                 [&name](const Binding& b) { return b.name == name; });
    if (it != bindings_.end()) {
        it->value = std::move(value);
    } else {
        bindings_.push_back({std::move(name), std::move(value)});
    }
}

PluginFunctionPtr PluginModule::define(std::string name, std::optional<int> first_line, CheckCall call,
                                       const std::vector<DecoratorRT>& decorators) {
    auto function = std::make_shared<PluginFunction>(name, dotted_name_, first_line, std::move(call));
    // Decorators change the function in place, so the reference they return is not needed. They
    // run before binding: if one throws, the module's bindings stay as they were.
    for (const auto& decorate : decorators) decorate(*function);
    bind(std::move(name), function);
    return function;
}

std::string PluginModule::text_form() const {
    return fmt::format("<module '{}' from '{}'>", dotted_name_, source_file_);
}

DecoratorRT display_name(std::string name) {
    return [name = std::move(name)](AnyFunc& function) -> AnyFunc& {
        function.NAME = name;
        return function;
    };
}

namespace {
// A function-local static is built at its first use, so modules registering from static
// initialisers find it ready whatever the order in which source files are initialised.
std::vector<PluginModulePtr>& module_registry() {
    static std::vector<PluginModulePtr> registry;
    return registry;
}
}  // namespace

const std::vector<PluginModulePtr>& registered_plugin_modules() { return module_registry(); }

namespace detail {

PluginModulePtr register_module(std::string dotted_name, std::string source_file, ModuleOptions options) {
    auto module =
        std::make_shared<PluginModule>(std::move(dotted_name), std::move(source_file), std::move(options));
    module_registry().push_back(module);
    return module;
}

CheckCall without_kwargs(std::string name, Value (*function)()) {
    return [name = std::move(name), function](const Kwargs& kwargs) -> Value {
        // Kwargs is sorted by key, so with "who" and "at" given the message names "at".
        if (!kwargs.empty()) {
            throw value::TypeError(
                fmt::format("{}() got an unexpected keyword argument '{}'", name, kwargs.begin()->first));
        }
        return function();
    };
}

}  // namespace detail

}  // namespace kvt_plugins
