/*
 * Keeps a table of loadable modules for the whole process and finds, loads and orders the plugins
 * of a package from it. Modules have to be registered before load or a listing can see them; load
 * then brings in the parents and the needs of a module before its initialiser runs. iter_namespace
 * lists what lies in a package's directories and in the packages below, and
 * find_and_import_plugins loads each entry and can rank them by their AFTER lists. Directories are
 * compared as normalised text, without a look at the file system.
 */
#include "kvt_plugins/modules.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "kvt_plugins/functions.hpp"
#include "kvt_plugins/names.hpp"
#include "kvt_py/dependency_ordering.hpp"

namespace kvt_plugins::modules {

namespace fs = std::filesystem;

namespace {

// loaded stays null until load has succeeded; loading is true only while load works on the needs
// or the initialiser.
struct Registered {
    LoadableModule settings;
    PluginModulePtr loaded;
    bool loading = false;
};

// Built on first use, so registration also works while static objects of other files are
// initialised. std::map keeps its elements in place when others are added, which load relies on
// when it holds an entry across nested loads.
std::map<std::string, Registered>& registry() {
    static std::map<std::string, Registered> modules;
    return modules;
}

std::string parent_name(const std::string& dotted_name) {
    const auto dot = dotted_name.rfind('.');
    return dot == std::string::npos ? std::string() : dotted_name.substr(0, dot);
}

std::string own_name(const std::string& dotted_name) {
    const auto dot = dotted_name.rfind('.');
    return dot == std::string::npos ? dotted_name : dotted_name.substr(dot + 1);
}

// The lexical normal form, without a trailing separator.
fs::path normal(const Directory& directory) {
    if (directory.empty()) throw std::invalid_argument("empty directory name");
    fs::path path = fs::path(directory).lexically_normal();
    // p/x/../ is normalised to p/ and becomes p here; the root / has no relative part and stays as
    // it is.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool is_package(const LoadableModule& settings) { return settings.package_directories.has_value(); }

// Where a module that is no package lies: its own directory, else its package's first one.
std::optional<fs::path> holding_directory(const LoadableModule& settings) {
    if (settings.directory) return normal(*settings.directory);
    const auto parent = registry().find(parent_name(settings.dotted_name));
    if (parent == registry().end() || !parent->second.settings.package_directories ||
        parent->second.settings.package_directories->empty()) {
        return std::nullopt;
    }
    return normal(parent->second.settings.package_directories->front());
}

bool lies_directly_in(const LoadableModule& settings, const fs::path& directory) {
    if (!is_package(settings)) {
        const auto holder = holding_directory(settings);
        return holder && *holder == directory;
    }
    if (!settings.initialise) return false;  // only packages with an initialiser are listed
    // A package with the directory p/plugins/a lies directly in p/plugins; one matching directory
    // is enough.
    return std::any_of(settings.package_directories->begin(), settings.package_directories->end(),
                       [&directory](const Directory& own) { return normal(own).parent_path() == directory; });
}

[[noreturn]] void not_found(const std::string& dotted_name, const std::string& detail = "") {
    throw ModuleNotFoundError("No module named '" + dotted_name + "'" + detail);
}

struct AfterMemoEntry {
    PluginModulePtr keep_alive;  // so that no later module can take over the address
    std::vector<std::string> after;
};

std::map<const PluginModule*, AfterMemoEntry>& after_memo() {
    static std::map<const PluginModule*, AfterMemoEntry> entries;
    return entries;
}

}  // namespace

void register_loadable_module(LoadableModule module) {
    if (!module.package_directories && !module.initialise) {
        throw std::logic_error("module '" + module.dotted_name + "' is no package and has no initialiser");
    }
    // Copied first, because the module is moved into the table and the name is still needed for
    // the key and the message.
    const std::string name = module.dotted_name;
    if (!registry().emplace(name, Registered{std::move(module), nullptr}).second) {
        throw std::logic_error("module '" + name + "' is registered twice");
    }
}

// For a.b.c the recursion loads a, then a.b, then the module itself. A loaded module is returned
// as the same object on later calls, without running its initialiser again.
PluginModulePtr load(const std::string& dotted_name) {
    const auto it = registry().find(dotted_name);
    if (it != registry().end() && it->second.loaded) return it->second.loaded;

    // Parents come first, as a missing parent is the one to report.
    const std::string parent = parent_name(dotted_name);
    if (!parent.empty() && !load(parent)->package_directories) {
        not_found(dotted_name, "; '" + parent + "' is not a package");
    }
    if (it == registry().end()) not_found(dotted_name);
    Registered& entry = it->second;
    // Reached when an initialiser asks for its own module, or for a submodule, since loading that
    // asks for this parent first.
    if (entry.loading)
        throw ImportError("module '" + dotted_name + "' is loaded while it is being initialised");

    struct LoadingFlag {
        bool& flag;
        explicit LoadingFlag(bool& f) : flag(f) { flag = true; }
        // Runs on exceptions too, so a failed load can be tried again.
        ~LoadingFlag() { flag = false; }
    } loading(entry.loading);
    // If a needs b and b needs a, loading a leads to b, which skips a; so b is initialised first
    // and a after it.
    for (const auto& need : entry.settings.needs) {
        const auto needed = registry().find(need);
        // A module that is initialised further up this load counts as present.
        if (needed != registry().end() && needed->second.loading) continue;
        load(need);
    }
    PluginModulePtr module;
    if (entry.settings.initialise) {
        module = entry.settings.initialise();
        if (!module || module->dotted_name() != dotted_name) {
            throw std::logic_error("the initialiser of module '" + dotted_name + "' gives another module");
        }
    } else {
        // A package without an initialiser gets an empty module, so its submodules can still be
        // loaded.
        module = std::make_shared<PluginModule>(dotted_name, "");
    }
    if (entry.settings.package_directories) {
        // Listings read the registered directories while package_directories reads those of the
        // module, so the two have to agree.
        if (!module->package_directories) {
            module->package_directories = entry.settings.package_directories;
        } else if (*module->package_directories != *entry.settings.package_directories) {
            throw std::logic_error("module '" + dotted_name + "' has other directories than registered");
        }
    }
    // Stored last, so that a failure above leaves the module unloaded.
    entry.loaded = module;
    return module;
}

const std::vector<Directory>& package_directories(const PluginModule& module) {
    if (!module.package_directories) {
        throw std::invalid_argument("module '" + module.dotted_name() + "' is not a package");
    }
    return *module.package_directories;
}

bool same_directory(const Directory& a, const Directory& b) { return normal(a) == normal(b); }

std::vector<ModuleEntry> list_modules(const std::vector<Directory>& directories, const std::string& prefix) {
    std::vector<ModuleEntry> entries;
    std::set<std::string> seen;
    for (const auto& directory : directories) {
        const fs::path here = normal(directory);
        // The map sorts the names within one directory; across directories the given order holds,
        // and the seen set lets the first directory win.
        std::map<std::string, bool> in_here;  // own name -> is a package, in name order
        for (const auto& [name, registered] : registry()) {
            if (lies_directly_in(registered.settings, here))
                in_here.emplace(own_name(name), is_package(registered.settings));
        }
        for (const auto& [name, package] : in_here) {
            if (seen.insert(name).second) entries.push_back({prefix + name, package});
        }
    }
    return entries;
}

std::vector<std::string> sub_packages_below(const Directory& directory) {
    const fs::path top = normal(directory);
    std::set<std::string> names;
    for (const auto& [name, registered] : registry()) {
        if (!registered.settings.package_directories) continue;
        for (const auto& own : *registered.settings.package_directories) {
            const fs::path relative = normal(own).lexically_relative(top);
            // An empty path means that no relative form exists, as between an absolute and a
            // relative path; "." is the directory itself and ".." leads out of it.
            if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
            std::string dotted;
            // With top p/plugins the directory p/plugins/a/b becomes a.b.
            for (const auto& part : relative) dotted += (dotted.empty() ? "" : ".") + part.string();
            names.insert(dotted);
        }
    }
    return {names.begin(), names.end()};
}

const std::vector<std::string>& get_after_list(const PluginModulePtr& module) {
    auto& entries = after_memo();
    // The first call fixes the list: a later change of AFTER is not seen. The returned reference
    // stays valid, as entries are never removed and std::map does not move them.
    if (const auto it = entries.find(module.get()); it != entries.end()) return it->second.after;
    std::vector<std::string> after;
    if (module->AFTER) {
        if (const auto* one = std::get_if<std::string>(&*module->AFTER)) {
            after.push_back(*one);
        } else {
            after = std::get<std::vector<std::string>>(*module->AFTER);
        }
    }
    return entries.emplace(module.get(), AfterMemoEntry{module, std::move(after)}).first->second.after;
}

std::vector<ModuleEntry> iter_namespace(const PluginModulePtr& module) {
    const std::vector<Directory>& directories = package_directories(*module);
    if (directories.empty()) throw AssertionError();
    std::vector<Directory> kept;
    for (const auto& directory : directories) {
        const bool known = std::any_of(kept.begin(), kept.end(), [&directory](const Directory& k) {
            return same_directory(k, directory);
        });
        if (!known) kept.push_back(directory);
    }
    std::vector<ModuleEntry> result = list_modules(kept, module->dotted_name() + ".");
    for (const auto& directory : kept) {
        // Rebuilt for each directory, so that names added by an earlier one are skipped as well.
        std::vector<std::string> found;
        for (const auto& entry : result) found.push_back(entry.name);
        const std::vector<ModuleEntry> more =
            _get_unique_new_modules(directory, module->dotted_name(), found);
        result.insert(result.end(), more.begin(), more.end());
    }
    return result;
}

std::vector<ModuleEntry> _get_unique_new_modules(const Directory& path, const std::string& module_name,
                                                 const std::vector<std::string>& found_module_names) {
    std::vector<ModuleEntry> result;
    for (const auto& relative : sub_packages_below(path)) {
        // Runs the initialiser of the sub package if it is not loaded yet. The registered name has
        // to be the module name plus the relative path, or load throws.
        const PluginModulePtr sub_package = load(module_name + "." + relative);
        for (auto& entry : iter_namespace(sub_package)) {
            if (std::find(found_module_names.begin(), found_module_names.end(), entry.name) ==
                found_module_names.end()) {
                result.push_back(std::move(entry));
            }
        }
    }
    return result;
}

PluginModulePtr get_plugin_module(const PluginModulePtr& module) {
    try {
        return load(module->dotted_name() + ".plugins");
    } catch (const ModuleNotFoundError&) {
        return nullptr;
    }
}

std::map<PluginModulePtr, RankKey> calc_module_to_rank_key_map(const std::vector<PluginModulePtr>& plugins) {
    kvt_py::dependency_ordering::ItemsToDeps items;
    for (const auto& plugin : plugins) items[human_object_name(plugin)] = get_after_list(plugin);
    std::map<std::string, int> levels;
    int level = 0;
    // Names in the first group get level 0, those in the next 1, and so on; names in one group
    // share a level.
    for (const auto& group : kvt_py::dependency_ordering::order_dependencies(items)) {
        for (const auto& name : group) levels[name] = level;
        ++level;
    }
    auto plugin_key = [&levels](const PluginModulePtr& plugin) {
        std::string name = human_object_name(plugin);
        // Braces evaluate from left to right, so the name is looked up before it is moved; with a
        // call in parentheses the order would be open.
        return RankKey{levels.at(name), std::move(name)};
    };
    std::map<PluginModulePtr, RankKey> keys;
    for (const auto& plugin : plugins) keys.emplace(plugin, plugin_key(plugin));
    return keys;
}

std::vector<PluginModulePtr> find_and_import_plugins(const PluginModulePtr& module, bool sort) {
    if (!module) return {};
    std::vector<PluginModulePtr> plugins;
    for (const auto& entry : iter_namespace(module)) plugins.push_back(load(entry.name));
    // AFTER is read from the loaded modules, so all of them are loaded first. Without sort the
    // listing order stays.
    if (sort) {
        const auto keys = calc_module_to_rank_key_map(plugins);
        std::stable_sort(
            plugins.begin(), plugins.end(),
            [&keys](const PluginModulePtr& a, const PluginModulePtr& b) { return keys.at(a) < keys.at(b); });
    }
    return plugins;
}

void import_all_from_modules_into(const std::vector<PluginModulePtr>& modules, NameTable& target) {
    for (const auto& module : modules) {
        for (const auto& binding : module->bindings()) {
            if (!is_public(binding.name)) continue;
            // Names already in target count as well. The same name is accepted again when its
            // value is equal, as for a function bound in two modules; names added before a
            // conflict stay in target.
            const auto it = target.find(binding.name);
            if (it == target.end()) {
                target.emplace(binding.name, binding.value);
            } else if (!(it->second == binding.value)) {
                throw ImportError("Tried to import different objects with same name into the same namespace");
            }
        }
    }
}

}  // namespace kvt_plugins::modules
