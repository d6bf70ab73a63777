// Which functions of a plugin module are its checks, and in what order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_plugins/plugin.hpp"

namespace kvt_plugins::functions {

// A predicate on a binding name that selects checks.
using NameFilter = std::function<bool(std::string_view)>;

// True when `name` begins with "_" (an empty name is not private).
bool is_private(std::string_view name);

// The negation of is_private: the default filter of the evaluation.
bool is_public(std::string_view name);

// The function's first source line; -1 when it has none or `member` is not a function.
int linenumber_of_member(const BindingValue& member);
int linenumber_of_member(const PluginFunction& member);

// True when `a` ends with the beginning of `b`, aligned at the first occurrence of b's first element
// in `a`: how a plugin module's name parts (`a`) own a defining module's name parts (`b`).
// Throws std::out_of_range when `b` is empty.
bool ends_with_start_of(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The functions bound in `module` under names that pass `name_filter` (every name when absent) and
// defined by the module itself or one of its submodules; a function bound under several such names is
// listed once for each. Ordered by the depth of the defining module, then its last name part, then
// first line (none first), then binding name. A failure of the filter passes to the caller.
std::vector<PluginFunctionPtr> find_functions(const PluginModule& module,
                                              const std::optional<NameFilter>& name_filter = std::nullopt);

}  // namespace kvt_plugins::functions

namespace kvt_plugins {
using functions::ends_with_start_of;
using functions::find_functions;
using functions::is_private;
using functions::is_public;
using functions::linenumber_of_member;
using functions::NameFilter;
}  // namespace kvt_plugins
