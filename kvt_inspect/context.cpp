/*
 * Keeps three process-wide switches in plain variables, and reads the list of machine classes on
 * first use, holding it for later calls.
 */
#include "kvt_inspect/context.hpp"

#include "kvt_py/io_util.hpp"

namespace kvt_inspect::context {

namespace {
bool g_is_devel_mode = false;
bool g_create_text_output = true;
bool g_create_data_output = true;
}  // namespace

bool is_devel_mode() { return g_is_devel_mode; }
void set_devel_mode(bool devel) { g_is_devel_mode = devel; }
bool create_text_output() { return g_create_text_output; }
void set_create_text_output(bool text_output) { g_create_text_output = text_output; }
bool create_data_output() { return g_create_data_output; }
void set_create_data_output(bool data_output) { g_create_data_output = data_output; }

const std::vector<std::string>& MachineClasses::get() {
    if (!remembered_) {
        // A missing file gives no value and is remembered as an empty list. If the read throws,
        // remembered_ stays unset and the next call tries again.
        auto lines = kvt_py::io_util::read_file_lines_optional(path_);
        remembered_ = lines ? std::move(*lines) : std::vector<std::string>{};
    }
    return *remembered_;
}

const std::vector<std::string>& get_machine_classes() {
    static MachineClasses machine_classes{MACHINE_CLASSES_FILE};
    return machine_classes.get();
}

}  // namespace kvt_inspect::context
