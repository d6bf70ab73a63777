/*
 * Checks the grouping into levels and the error for circular dependencies. Two helpers reduce
 * results to sets, as_levels for the groups and failure_of for the lines of the message, so the
 * order inside a level or among the message entries is not tested, while the order of the levels
 * is.
 */
#include "kvt_py/dependency_ordering.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace kvt_py::dependency_ordering {
namespace {

// The groups with the order inside each group forgotten, which callers may not rely on.
std::vector<std::set<std::string>> as_levels(const std::vector<std::vector<std::string>>& groups) {
    // The outer vector keeps its order, so an item placed in the wrong level still fails the
    // comparison.
    std::vector<std::set<std::string>> levels;
    for (const auto& group : groups) levels.emplace_back(group.begin(), group.end());
    return levels;
}

struct OrderCase {
    const char* name;
    ItemsToDeps items;
    std::vector<std::set<std::string>> levels;
};

// The last row guards against releasing items within one pass: if "a" freed "b" while the pass was
// still running, the whole chain would collapse into the first level.
TEST(OrderDependencies, GroupsItemsByLongestChainBelowThem) {
    const std::vector<OrderCase> cases = {
        {"empty", {}, {}},
        {"diamond", {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}}, {{"a"}, {"b", "c"}, {"d"}}},
        {"dependency that is no item", {{"a", {"x"}}}, {{"a"}}},
        {"chain listed backwards", {{"e", {"d"}}, {"d", {"a"}}, {"a", {}}}, {{"a"}, {"d"}, {"e"}}},
        {"duplicate dependency", {{"a", {}}, {"b", {"a", "a"}}}, {{"a"}, {"b"}}},
        {"items ready together do not free each other",
         {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"a", "c"}}},
         {{"a"}, {"b"}, {"c"}, {"d"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_levels(order_dependencies(c.items)), c.levels) << c.name;
    }
}

// The message's first line and its entries, whose order is free.
std::pair<std::string, std::set<std::string>> failure_of(const ItemsToDeps& items) {
    try {
        order_dependencies(items);
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        std::set<std::string> entries;
        std::size_t pos = message.find('\n');
        const std::string head = message.substr(0, pos);
        // Each round takes the text between two line breaks; `next - pos - 1` leaves both breaks
        // out. The last entry has no break after it and runs to the end of the message.
        while (pos != std::string::npos) {
            const std::size_t next = message.find('\n', pos + 1);
            entries.insert(
                message.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
            pos = next;
        }
        return {head, entries};
    }
    // FAIL returns from a void function and cannot be used here, so the failure is recorded and an
    // empty pair goes back.
    ADD_FAILURE() << "no failure";
    return {};
}

// An item that merely depends on a circle is stuck as well and must be listed, like "c" in the
// third row. The name "x" is no item, yet it still appears among the dependencies of "a".
TEST(OrderDependencies, CircleFailsListingEveryRemainingItem) {
    const std::string head = "Couldn't resolve dependency graph. Remaining items:";
    struct FailureCase {
        const char* name;
        ItemsToDeps items;
        std::set<std::string> entries;
    };
    const std::vector<FailureCase> cases = {
        {"self-dependency", {{"a", {"x", "a"}}}, {"- a: ['x', 'a']"}},
        {"circle after a first pass", {{"a", {"b"}}, {"b", {"a"}}, {"c", {}}}, {"- a: ['b']", "- b: ['a']"}},
        {"circle in the first pass with a follower",
         {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}},
         {"- a: ['b']", "- b: ['a']", "- c: ['a']"}},
        {"quote in a name", {{"it's", {"it's"}}}, {"- it's: ['it\\'s']"}},
    };
    for (const auto& c : cases) {
        const auto [message_head, entries] = failure_of(c.items);
        EXPECT_EQ(message_head, head) << c.name;
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

TEST(OrderDependencies, WholeMessageOfASingleEntry) {
    try {
        order_dependencies({{"a", {"a"}}});
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Couldn't resolve dependency graph. Remaining items:\n- a: ['a']");
    }
}

}  // namespace
}  // namespace kvt_py::dependency_ordering
