// Finding, loading and ordering the plugin modules below a package, and merging the public names of
// loaded modules into one name table; with the module loader that these build on.
//
// The loader is a static registry filled when the program starts. A module makes itself loadable in
// its own source, next to its KVT_PLUGIN_MODULE:
//
//     KVT_PLUGIN_MODULE(plugin_module, "my_pkg.plugins.disk", .NAME = "Disk");
//     KVT_LOADABLE_MODULE("my_pkg.plugins.disk", plugin_module);
//
// A package names the directories that it spans; its modules lie in the first of them unless they
// name their own. A package without an initialiser of its own (a namespace package) is registered
// without a description:
//
//     KVT_LOADABLE_MODULE("my_pkg", my_pkg_module, .package_directories = {{"/my_pkg"}});
//     KVT_LOADABLE_MODULE("my_pkg.plugins", nullptr, .package_directories = {{"/my_pkg/plugins"}});
//
// Directories are path texts of the registry (nothing on disk is read): a package lies in the parent of
// each of its directories, and the sub-packages below a directory are the registered packages whose
// directories lie below it, named by their relative path.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kvt_plugins/plugin.hpp"

namespace kvt_plugins::modules {

// A module that cannot be imported, or two different objects under one name in a name table.
class ImportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No module of that name, or one that it needs, exists: "No module named 'x'".
class ModuleNotFoundError : public ImportError {
  public:
    using ImportError::ImportError;
};

// An internal consistency check that failed; carries no message.
class AssertionError : public std::logic_error {
  public:
    AssertionError() : std::logic_error("") {}
};

// --- The module loader ---

// A directory of the registry: a path text. Texts that differ only lexically ("a/b/", "a/./b") name
// the same directory.
using Directory = std::string;

struct LoadableModule {
    std::string dotted_name;
    // Makes the module's description at its first load; its dotted name must be `dotted_name`. Empty
    // for a package without an initialiser of its own, which gets a bare description.
    std::function<PluginModulePtr()> initialise;
    // Present for a package: the directories that it spans, in order.
    std::optional<std::vector<Directory>> package_directories = std::nullopt;
    // The directory that holds a module that is no package; absent: the first directory of the package
    // named by its dotted name without the last part.
    std::optional<Directory> directory = std::nullopt;
    // Dotted names of the modules that it needs: one that cannot be loaded makes its load fail.
    std::vector<std::string> needs = {};
};

// Adds a module to the registry. Throws std::logic_error for a name registered before, and for a
// module that is no package and has no initialiser.
void register_loadable_module(LoadableModule module);

// The module of `dotted_name`: initialised at its first load (its parent packages and what it needs
// loaded first), the same object at every later load. Throws ModuleNotFoundError when it, a parent
// or a module that it needs is not registered; a failure of its initialiser passes unchanged and is
// not remembered.
PluginModulePtr load(const std::string& dotted_name);

// The directories of a package, in order. Throws std::invalid_argument for a module that is no package.
const std::vector<Directory>& package_directories(const PluginModule& module);

// Whether two directories are the same. Throws std::invalid_argument for an empty text.
bool same_directory(const Directory& a, const Directory& b);

// One module found below a package.
struct ModuleEntry {
    std::string name;  // dotted name
    bool is_package = false;
    bool operator==(const ModuleEntry&) const = default;
};

// The modules and the sub-packages with an initialiser of their own that lie directly in one of
// `directories`, named `prefix` followed by their own name; each name once, the first directory
// that holds it winning; within a directory by name.
std::vector<ModuleEntry> list_modules(const std::vector<Directory>& directories, const std::string& prefix);

// The relative dotted names of every registered package below `directory` at any depth, those without
// an initialiser included, in ascending order (a package before those inside it).
std::vector<std::string> sub_packages_below(const Directory& directory);

// --- Discovery ---

// The display name of a plugin module and the level that its AFTER list gives it.
using RankKey = std::pair<int, std::string>;

// The AFTER of `module` as a list: empty without one, one element for a single text. Remembered per
// module for the whole run.
const std::vector<std::string>& get_after_list(const PluginModulePtr& module);

// Every module below the package `module`, at any depth. Throws AssertionError for a package without
// directories and std::invalid_argument for a module that is no package; a failure to load a
// sub-package passes unchanged.
std::vector<ModuleEntry> iter_namespace(const PluginModulePtr& module);

// The entries of iter_namespace of each sub-package below `path` (a directory of the package
// `module_name`) whose names are not in `found_module_names`.
std::vector<ModuleEntry> _get_unique_new_modules(const Directory& path, const std::string& module_name,
                                                 const std::vector<std::string>& found_module_names);

// The submodule "plugins" of `module`, or nullptr when it, or a module that it needs, does not exist.
// Any other failure of its load passes unchanged.
PluginModulePtr get_plugin_module(const PluginModulePtr& module);

// Each plugin module's rank key: its level among the AFTER lists (display names compared exactly) and
// its display name. Throws std::invalid_argument for a circle of AFTER lists.
std::map<PluginModulePtr, RankKey> calc_module_to_rank_key_map(const std::vector<PluginModulePtr>& plugins);

// Loads every module below the plugin package `module` (nullptr: none) and, when `sort` is set, orders
// them by AFTER level, then display name, equal keys in discovery order. Failures of loading and
// ordering pass unchanged.
std::vector<PluginModulePtr> find_and_import_plugins(const PluginModulePtr& module, bool sort = true);

// A table of names and values, as import_all_from_modules_into fills it.
using NameTable = std::map<std::string, BindingValue, std::less<>>;

// Copies every public binding of `modules` into `target`, in order. Throws ImportError "Tried to import
// different objects with same name into the same namespace" when a name already holds another value
// (functions and modules: another object); names stored before stay.
void import_all_from_modules_into(const std::vector<PluginModulePtr>& modules, NameTable& target);

}  // namespace kvt_plugins::modules

namespace kvt_plugins {
using modules::_get_unique_new_modules;
using modules::calc_module_to_rank_key_map;
using modules::find_and_import_plugins;
using modules::get_after_list;
using modules::get_plugin_module;
using modules::import_all_from_modules_into;
using modules::iter_namespace;
using modules::ModuleEntry;
using modules::NameTable;
using modules::RankKey;
}  // namespace kvt_plugins

// Registers the module `module_name` with the loader at program start; `module_initialiser` (a
// function returning its PluginModulePtr, or nullptr) makes its description at its first load.
// Further arguments are designated initialisers of the rest of LoadableModule, in its order.
#define KVT_LOADABLE_MODULE(module_name, module_initialiser, ...)                             \
    [[maybe_unused]] static const ::kvt_plugins::detail::Registrar KVT_PLUGINS_CONCAT(        \
        kvt_loadable_module_registrar_, __LINE__) {                                           \
        [] {                                                                                  \
            ::kvt_plugins::modules::register_loadable_module(                                 \
                {.dotted_name = module_name, .initialise = module_initialiser, __VA_ARGS__}); \
        }                                                                                     \
    }
