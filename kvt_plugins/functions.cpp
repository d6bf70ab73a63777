/*
 * Picks the check functions of a plugin module and puts them in a fixed order. find_functions
 * sorts the bound functions by binding name, asks the filter, and keeps those whose defining
 * module ends_with_start_of accepts; a second, stable sort then orders them by where they are
 * defined. Nothing is remembered between calls.
 */
#include "kvt_plugins/functions.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace kvt_plugins::functions {

bool is_private(std::string_view name) { return !name.empty() && name.front() == '_'; }

bool is_public(std::string_view name) { return !is_private(name); }

int linenumber_of_member(const PluginFunction& member) { return member.first_line().value_or(-1); }

int linenumber_of_member(const BindingValue& member) {
    // A null function pointer counts as no function.
    if (const auto* function = std::get_if<PluginFunctionPtr>(&member); function != nullptr && *function) {
        return linenumber_of_member(**function);
    }
    return -1;
}

bool ends_with_start_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (b.empty()) throw std::out_of_range("ends_with_start_of: the second list is empty");
    // Only the first occurrence is tried: for a = x, y, x and b = x it lies at index 0, so n is 3,
    // b is too short and the result is false.
    const auto start = std::find(a.begin(), a.end(), b.front());
    if (start == a.end()) return false;
    const auto n = static_cast<std::size_t>(a.end() - start);
    // The size test has to come first, since std::equal reads n elements of b.
    return b.size() >= n && std::equal(start, a.end(), b.begin());
}

namespace {

// An empty name still gives one empty part, so the result is never empty; ends_with_start_of and
// the back() in find_functions depend on that.
std::vector<std::string> split_dotted(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        parts.push_back(name.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
        if (dot == std::string::npos) return parts;
        begin = dot + 1;
    }
}

}  // namespace

std::vector<PluginFunctionPtr> find_functions(const PluginModule& module,
                                              const std::optional<NameFilter>& name_filter) {
    const std::vector<std::string> module_parts = split_dotted(module.dotted_name());

    std::vector<const Binding*> bound;
    for (const auto& binding : module.bindings()) {
        if (const auto* f = std::get_if<PluginFunctionPtr>(&binding.value); f != nullptr && *f)
            bound.push_back(&binding);
    }
    // std::string compares as unsigned bytes, which for UTF-8 is code point order.
    std::stable_sort(bound.begin(), bound.end(),
                     [](const Binding* x, const Binding* y) { return x->name < y->name; });

    struct Kept {
        PluginFunctionPtr function;
        std::vector<std::string> defining_parts;
    };
    std::vector<Kept> kept;
    for (const Binding* binding : bound) {
        if (name_filter && !(*name_filter)(binding->name)) continue;
        const auto& function = std::get<PluginFunctionPtr>(binding->value);
        auto parts = split_dotted(function->defining_module());
        if (ends_with_start_of(module_parts, parts)) kept.push_back({function, std::move(parts)});
    }

    // Stable: equal keys keep the binding-name order from above.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) {
        const auto key = [](const Kept& k) {
            // A function of pkg.plugins has depth 2 and comes before one of pkg.plugins.first_mod
            // with depth 3, whatever their lines; a missing line counts as -1 and so comes first
            // within one module.
            return std::tuple<std::size_t, const std::string&, int>(
                k.defining_parts.size(), k.defining_parts.back(), linenumber_of_member(*k.function));
        };
        return key(x) < key(y);
    });

    std::vector<PluginFunctionPtr> result;
    result.reserve(kept.size());
    for (auto& k : kept) result.push_back(std::move(k.function));
    return result;
}

}  // namespace kvt_plugins::functions
