// Evaluation of plugin modules into a lazily produced stream of result nodes: a header node per
// module, then one node per check with its Result.
#pragma once

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kvt_inspect/result.hpp"
#include "kvt_plugins/functions.hpp"
#include "kvt_plugins/plugin.hpp"

namespace kvt_inspect::evaluate {

using kvt_plugins::Kwargs;
using kvt_plugins::NameFilter;
using kvt_plugins::PluginFunctionPtr;
using kvt_plugins::PluginModulePtr;
using kvt_plugins::Value;

// What a node stands for: a module (header node) or one of its checks.
using IdObject = std::variant<PluginModulePtr, PluginFunctionPtr>;

// One element of the stream; `result` is null in a module's header node.
struct ResultTreeNode {
    IdObject id_object;
    ResultPtr result;

    explicit ResultTreeNode(IdObject id_object_, ResultPtr result_ = nullptr)
        : id_object(std::move(id_object_)), result(std::move(result_)) {}

    // The object's printable form, then ": " and the result's printable form when there is one.
    std::string printable_form() const;
    // The object's display name, as the report shows it.
    std::string display_name() const;
    // The display name, then ": " and the result's text form when there is one.
    std::string text_form() const;
};

// A one-pass stream of nodes, pulled from the front. Each request runs only what the next node needs.
class ResultStream {
  public:
    // `producer` gives the next node, or nothing at the end; it is not called again after the end.
    explicit ResultStream(std::function<std::optional<ResultTreeNode>()> producer);

    // The next node, or nothing when the stream has ended. A failure that leaves the stream ends it.
    std::optional<ResultTreeNode> next();

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ResultTreeNode;
        using difference_type = std::ptrdiff_t;
        using pointer = const ResultTreeNode*;
        using reference = const ResultTreeNode&;

        iterator() = default;
        reference operator*() const { return *current_; }
        pointer operator->() const { return &*current_; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_end() == b.at_end(); }

      private:
        friend class ResultStream;
        explicit iterator(ResultStream* stream);
        bool at_end() const { return !current_.has_value(); }
        ResultStream* stream_ = nullptr;
        std::optional<ResultTreeNode> current_;
    };

    // Asks for the first node; call once.
    iterator begin() { return iterator(this); }
    iterator end() { return {}; }

  private:
    std::function<std::optional<ResultTreeNode>()> producer_;
    bool ended_ = false;
};

// The stream of `modules`, read in order and only as far as it is consumed. Nothing runs until the
// first node is asked for. Checks get `kwargs` (none when absent or empty) and are selected by
// `name_filter` (is_public when absent). NotApplicable becomes Skipped; any other std::exception from
// a check or its analyser becomes Error with its printable form, or, in devel mode, leaves the stream.
ResultStream evaluate_plugins(std::vector<PluginModulePtr> modules,
                              std::optional<Kwargs> kwargs = std::nullopt,
                              std::optional<NameFilter> name_filter = std::nullopt);

// The value of an Error result for `failure`: a PrintableFailure's own form, else the kind's name and
// the message's quoted form in parentheses, "RuntimeError('no such file')", or "LogicError()" for a
// failure without message.
std::string failure_printable_form(const std::exception& failure);

// The readable name of the failure's kind: "RuntimeError", "ValueError", "CalledProcessError", ...
std::string failure_kind_name(const std::exception& failure);

}  // namespace kvt_inspect::evaluate

namespace kvt_inspect {
using evaluate::evaluate_plugins;
using evaluate::ResultStream;
using evaluate::ResultTreeNode;
}  // namespace kvt_inspect
