/*
 * Resolves modules, checks and plain values to display names. Modules and functions go through one
 * memo shared for the whole process and keyed by address: the first request settles the name and
 * later ones return it unread from the object. Binding values are dispatched to the overload of
 * the alternative they hold, while plain values skip the memo.
 */
#include "kvt_plugins/names.hpp"

#include <cctype>
#include <map>
#include <memory>

namespace kvt_plugins::names {

namespace {

// Keeps each object alive with its entry, so that no later object can take over its address.
struct MemoEntry {
    std::shared_ptr<const void> keep_alive;
    std::string display_name;
};

std::map<const void*, MemoEntry>& memo() {
    static std::map<const void*, MemoEntry> entries;
    return entries;
}

std::string last_part(const std::string& dotted) {
    const auto dot = dotted.rfind('.');
    return dot == std::string::npos ? dotted : dotted.substr(dot + 1);
}

const std::string& object_name(const PluginModule& module) { return module.dotted_name(); }
const std::string& object_name(const PluginFunction& function) { return function.name(); }

template <typename T>
std::string remembered(const std::shared_ptr<T>& object) {
    auto& entries = memo();
    if (const auto it = entries.find(object.get()); it != entries.end()) return it->second.display_name;
    // An empty NAME still counts as set. Without one, "pkg.extra_checks" is cut to "extra_checks"
    // and shown as "Extra checks".
    std::string name = object->NAME ? *object->NAME : _human_name(last_part(object_name(*object)));
    // Entries are not erased, so each object named here stays alive as long as the memo.
    entries.emplace(object.get(), MemoEntry{object, name});
    return name;
}

}  // namespace

std::string human_object_name(const PluginModulePtr& module) { return remembered(module); }

std::string human_object_name(const PluginFunctionPtr& function) { return remembered(function); }

std::string human_object_name(const BindingValue& object) {
    return std::visit([](const auto& o) { return human_object_name(o); }, object);
}

std::string human_object_name(const Value& object) { return value::text_form(object); }

std::string _human_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool first_part = true;
    bool first_char = true;
    for (const char c : name) {
        if (c == '_') {
            out += ' ';
            first_part = false;
            continue;
        }
        if (first_part) {
            const auto u = static_cast<unsigned char>(c);
            // Bytes from 0x80 up are copied untouched, which keeps UTF-8 sequences whole; they
            // still use up the first-character position.
            if (u < 0x80) {
                out += static_cast<char>(first_char ? std::toupper(u) : std::tolower(u));
            } else {
                out += c;
            }
            first_char = false;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kvt_plugins::names
