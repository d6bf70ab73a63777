// Sorting named items into levels by what they depend on.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvt_py::dependency_ordering {

// Each item's name and the names of the items that must come before it. A name that is only a
// dependency is no item and holds nothing back.
using ItemsToDeps = std::map<std::string, std::vector<std::string>>;

// The items in levels: first those that depend on no item, then each level those whose dependencies
// all stand in earlier levels. Within a level the names are in ascending order.
// Throws std::invalid_argument listing every item left when a circle of dependencies stops the sort.
std::vector<std::vector<std::string>> order_dependencies(const ItemsToDeps& items_to_deps_dict);

}  // namespace kvt_py::dependency_ordering
