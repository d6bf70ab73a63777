/*
 * Turns plugin modules into result nodes one request at a time, and failures into the text an
 * Error result shows. evaluate_plugins puts an Evaluation, a small state machine, behind a
 * closure; ResultStream calls that closure for the next node and remembers when the stream has
 * ended. The Evaluation hands out a module's header, lists its checks and then runs one check per
 * request. A std::exception caught there goes through failure_printable_form, which asks
 * failure_kind_name for a readable name. Progress is kept in the Evaluation without locking, so
 * requests must not overlap.
 */
#include "kvt_inspect/evaluate.hpp"

#include <cxxabi.h>

#include <any>
#include <filesystem>
#include <future>
#include <ios>
#include <new>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "kvt_cli/to_user.hpp"
#include "kvt_inspect/context.hpp"
#include "kvt_plugins/names.hpp"

namespace kvt_inspect::evaluate {

namespace {

// Both alternatives of IdObject point to something with text_form(), so one generic visitor serves
// them; a new alternative must offer it too.
std::string object_printable_form(const IdObject& object) {
    return std::visit([](const auto& o) { return o->text_form(); }, object);
}

}  // namespace

std::string ResultTreeNode::printable_form() const {
    std::string out = object_printable_form(id_object);
    // A header node's result is null, so it must be tested before it is followed.
    if (result) out += ": " + result->printable_form();
    return out;
}

std::string ResultTreeNode::display_name() const {
    // A module "pkg.some_checks" gives "Some checks" and a check "key_mode" gives "Key mode".
    return std::visit([](const auto& o) { return kvt_plugins::human_object_name(o); }, id_object);
}

std::string ResultTreeNode::text_form() const {
    std::string out = display_name();
    if (result) out += ": " + result->text_form();
    return out;
}

ResultStream::ResultStream(std::function<std::optional<ResultTreeNode>()> producer)
    : producer_(std::move(producer)) {}

std::optional<ResultTreeNode> ResultStream::next() {
    // Without this latch, a request after a failure would resume the Evaluation at its next check,
    // because its step and index survive the throw.
    if (ended_) return std::nullopt;
    try {
        auto node = producer_();
        if (!node) ended_ = true;
        return node;
    } catch (...) {
        // A failure that leaves the stream ends it, as it would end a generator.
        ended_ = true;
        // Rethrown as it came, so the consumer can still catch it by its own type, even one not
        // derived from std::exception.
        throw;
    }
}

// Creating the iterator already pulls a node, so begin() prints messages and may throw. On an
// empty stream it holds nothing and equals end().
ResultStream::iterator::iterator(ResultStream* stream) : stream_(stream), current_(stream->next()) {}

// Overwrites the held node, so a reference taken from the iterator must not be used for the old
// node afterwards; copy the node to keep it.
ResultStream::iterator& ResultStream::iterator::operator++() {
    current_ = stream_->next();
    return *this;
}

namespace {

// Readable names of the standard failure kinds, by exact type.
const std::unordered_map<std::type_index, std::string>& standard_kind_names() {
    // Built on the first call and shared by later ones. Keys match exact types, so a class derived
    // from one of these is not found here.
    static const std::unordered_map<std::type_index, std::string> names{
        {typeid(std::exception), "Exception"},
        {typeid(std::runtime_error), "RuntimeError"},
        {typeid(std::range_error), "ValueError"},
        {typeid(std::overflow_error), "OverflowError"},
        {typeid(std::underflow_error), "ArithmeticError"},
        {typeid(std::logic_error), "LogicError"},
        {typeid(std::invalid_argument), "ValueError"},
        {typeid(std::domain_error), "ValueError"},
        {typeid(std::length_error), "ValueError"},
        {typeid(std::out_of_range), "IndexError"},
        {typeid(std::system_error), "OSError"},
        {typeid(std::filesystem::filesystem_error), "OSError"},
        {typeid(std::ios_base::failure), "OSError"},
        {typeid(std::future_error), "RuntimeError"},
        {typeid(std::regex_error), "RegexError"},
        {typeid(std::bad_alloc), "MemoryError"},
        {typeid(std::bad_array_new_length), "MemoryError"},
        {typeid(std::bad_cast), "TypeError"},
        {typeid(std::bad_typeid), "TypeError"},
        {typeid(std::bad_variant_access), "TypeError"},
        {typeid(std::bad_any_cast), "TypeError"},
        {typeid(std::bad_optional_access), "ValueError"},
        {typeid(std::bad_function_call), "TypeError"},
        {typeid(std::bad_exception), "Exception"},
    };
    return names;
}

// The nearest standard base of a failure kind that has no readable name of its own.
std::string standard_base_name(const std::exception& failure) {
    // Derived kinds must be tested before their bases: std::system_error is a std::runtime_error,
    // and std::invalid_argument and std::out_of_range are std::logic_errors. In the opposite order
    // they would get the broader name.
    if (dynamic_cast<const std::system_error*>(&failure)) return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&failure)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&failure)) return "IndexError";
    if (dynamic_cast<const std::logic_error*>(&failure)) return "LogicError";
    if (dynamic_cast<const std::runtime_error*>(&failure)) return "RuntimeError";
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return "MemoryError";
    if (dynamic_cast<const std::bad_cast*>(&failure)) return "TypeError";
    return "Exception";
}

bool is_identifier(const std::string& name) {
    // The casts are needed because the character functions are undefined for negative char values.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// The unqualified class name of the failure's dynamic type, when it is a plain identifier outside the
// standard library's namespaces.
std::optional<std::string> own_class_name(const std::exception& failure) {
    int status = 0;
    // The demangler allocates its result with malloc, so the owner must release it with std::free,
    // not delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled) return std::nullopt;
    std::string name = demangled.get();
    // A standard kind missing from the table, such as std::format_error, is left to
    // standard_base_name, which calls it "RuntimeError".
    if (name.starts_with("std::") || name.starts_with("__gnu_cxx::") || name.starts_with("__cxxabiv1::")) {
        return std::nullopt;
    }
    // Drop trailing template arguments and ABI tags, then every enclosing scope.
    while (!name.empty() && (name.back() == '>' || name.back() == ']')) {
        // Scans backwards to the bracket that opens the last group. In
        // "ns::Wrapped<std::vector<int> >" depth goes 1, 2, 1, 0 and the cut leaves "ns::Wrapped".
        // This has to precede the scope cut below, which would otherwise split at the "::" inside
        // the arguments.
        const char close = name.back();
        const char open = close == '>' ? '<' : '[';
        int depth = 0;
        std::size_t i = name.size();
        while (i > 0) {
            --i;
            if (name[i] == close) ++depth;
            if (name[i] == open && --depth == 0) break;
        }
        // The brackets do not pair up, so no name can be cut out reliably.
        if (depth != 0) return std::nullopt;
        name.resize(i);
    }
    // "(anonymous namespace)::ParseError" becomes "ParseError".
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name = name.substr(colons + 2);
    if (!is_identifier(name)) return std::nullopt;
    return name;
}

}  // namespace

// Tries the exact standard type, then the failure's own class name, then its nearest standard
// base. typeid sees the dynamic type because std::exception is polymorphic.
std::string failure_kind_name(const std::exception& failure) {
    const auto& names = standard_kind_names();
    if (const auto it = names.find(typeid(failure)); it != names.end()) return it->second;
    if (auto own = own_class_name(failure)) return *own;
    return standard_base_name(failure);
}

std::string failure_printable_form(const std::exception& failure) {
    // Asked first, so such a failure shows its own text without a kind name or parentheses.
    if (const auto* own = dynamic_cast<const PrintableFailure*>(&failure)) return own->printable_form();
    // A failure without message (a bare standard failure's what() is only its type's name) shows
    // empty parentheses.
    if (typeid(failure) == typeid(std::exception) || typeid(failure) == typeid(std::bad_exception) ||
        *failure.what() == '\0') {
        return failure_kind_name(failure) + "()";
    }
    // The quoted form escapes quotes in the message: "bad 'value'" gives ValueError('bad
    // \'value\'').
    return failure_kind_name(failure) + "(" + kvt_plugins::value::quoted_form(failure.what()) + ")";
}

namespace {

// The evaluation's progress between two requests.
class Evaluation {
  public:
    // Moves its arguments in, so the modules stay alive for the stream even when the caller drops
    // its own pointers.
    Evaluation(std::vector<PluginModulePtr> modules, std::optional<Kwargs> kwargs,
               std::optional<NameFilter> name_filter)
        : modules_(std::move(modules)),
          kwargs_(kwargs ? std::move(*kwargs) : Kwargs()),
          filter_(name_filter ? std::move(*name_filter) : NameFilter(kvt_plugins::is_public)) {}

    // Runs until a step yields a node or the end. Steps that yield nothing break out of the switch
    // and go round the loop again, so one request may pass several steps but runs at most one
    // check.
    std::optional<ResultTreeNode> next() {
        if (step_ == Step::start) {
            kvt_cli::to_user::debug("Evaluating plugins.");
            step_ = Step::module_header;
        }
        while (true) {
            switch (step_) {
                // start has been replaced above before the switch is reached; its label keeps the
                // switch complete.
                case Step::start:
                case Step::module_header: {
                    if (module_index_ >= modules_.size()) {
                        step_ = Step::done;
                        return std::nullopt;
                    }
                    const auto& module = modules_[module_index_];
                    kvt_cli::to_user::debug("Evaluating plugin " + module->dotted_name() + " from " +
                                            module->source_file());
                    step_ = Step::list_checks;
                    return ResultTreeNode(module);
                }
                case Step::list_checks:
                    // Listed after the header was handed out, so checks defined until then are
                    // included. A filter that throws does so outside evaluate_check and leaves the
                    // stream.
                    checks_ = kvt_plugins::find_functions(*modules_[module_index_], filter_);
                    check_index_ = 0;
                    step_ = Step::checks;
                    break;
                case Step::checks:
                    if (check_index_ >= checks_.size()) {
                        // A module without selected checks gets here at once and contributes its
                        // header alone.
                        ++module_index_;
                        step_ = Step::module_header;
                        break;
                    }
                    // The index moves on before the check runs, so it points past a check that
                    // throws.
                    return evaluate_check(checks_[check_index_++]);
                case Step::done:
                    return std::nullopt;
            }
        }
    }

  private:
    ResultTreeNode evaluate_check(const PluginFunctionPtr& function) {
        kvt_cli::to_user::debug("Evaluating function " + function->text_form() + ".");
        try {
            const Value value = (*function)(kwargs_);
            // Without an analyser the value itself is kept in a Neutral result, not its text.
            ResultPtr result =
                function->analyser ? function->analyser(value) : std::make_shared<Neutral>(value);
            // Thrown inside the try block, so a null result is reported like a failure of the
            // check.
            if (!result) throw std::logic_error("The analyser of " + function->name() + " gave no result");
            return ResultTreeNode(function, std::move(result));
        } catch (const NotApplicable& not_applicable) {
            // The fallback replaces a missing argument; an empty message stays empty. Devel mode
            // has no say here.
            return ResultTreeNode(
                function,
                std::make_shared<Skipped>(not_applicable.first_argument().value_or("(not applicable)")));
        } catch (const std::exception& failure) {
            // Asked at the moment of failure, so switching the mode affects a stream already under
            // way. Exceptions matching neither handler pass through in both modes.
            if (context::is_devel_mode()) throw;
            return ResultTreeNode(function, std::make_shared<Error>(failure_printable_form(failure)));
        }
    }

    // Order: start, then module_header, list_checks and checks for each module in turn, and done
    // once module_header finds no module left.
    enum class Step { start, module_header, list_checks, checks, done };

    std::vector<PluginModulePtr> modules_;
    Kwargs kwargs_;
    NameFilter filter_;
    Step step_ = Step::start;
    // Stays on the current module until its checks are used up; list_checks relies on that.
    std::size_t module_index_ = 0;
    std::vector<PluginFunctionPtr> checks_;
    std::size_t check_index_ = 0;
};

}  // namespace

ResultStream evaluate_plugins(std::vector<PluginModulePtr> modules, std::optional<Kwargs> kwargs,
                              std::optional<NameFilter> name_filter) {
    // Shared because std::function needs a copyable closure; copies of it continue the same
    // progress.
    auto evaluation =
        std::make_shared<Evaluation>(std::move(modules), std::move(kwargs), std::move(name_filter));
    return ResultStream([evaluation] { return evaluation->next(); });
}

}  // namespace kvt_inspect::evaluate
