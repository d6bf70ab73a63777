#include "kvt_py/dependency_ordering.hpp"

#include <set>
#include <stdexcept>

namespace kvt_py::dependency_ordering {

namespace {

// A list of names as it is shown in messages: ['a', 'b'].
std::string list_text(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += '\'';
        for (char c : names[i]) {
            if (c == '\\' || c == '\'') text += '\\';
            text += c;
        }
        text += '\'';
    }
    return text + "]";
}

}  // namespace

std::vector<std::vector<std::string>> order_dependencies(const ItemsToDeps& items_to_deps_dict) {
    std::set<std::string> remaining;
    for (const auto& [item, deps] : items_to_deps_dict) remaining.insert(item);
    std::vector<std::vector<std::string>> groups;
    while (!remaining.empty()) {
        // Tested against the remaining set as it stood at the start of the pass, so that items that
        // become ready together do not free each other.
        std::vector<std::string> ready;
        for (const auto& item : remaining) {
            bool blocked = false;
            for (const auto& dep : items_to_deps_dict.at(item)) {
                if (remaining.count(dep)) {
                    blocked = true;
                    break;
                }
            }
            if (!blocked) ready.push_back(item);
        }
        if (ready.empty()) {
            std::string message = "Couldn't resolve dependency graph. Remaining items:";
            for (const auto& item : remaining) {
                message += "\n- " + item + ": " + list_text(items_to_deps_dict.at(item));
            }
            throw std::invalid_argument(message);
        }
        for (const auto& item : ready) remaining.erase(item);
        groups.push_back(std::move(ready));
    }
    return groups;
}

}  // namespace kvt_py::dependency_ordering
