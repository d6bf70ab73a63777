// Process-wide switches of the inspection framework, and the machine's classes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvt_inspect::context {

// Devel mode (off at start): a failing check ends the evaluation instead of becoming an Error result.
bool is_devel_mode();
void set_devel_mode(bool devel = true);

// Text output (on at start): the report is printed.
bool create_text_output();
void set_create_text_output(bool text_output = true);

// Data output (on at start): held for check modules; nothing here reads it.
bool create_data_output();
void set_create_data_output(bool data_output = true);

// The machine's file of classes, one per line.
inline constexpr const char* MACHINE_CLASSES_FILE = "/etc/korvanth/machine_classes.list";

// The lines of MACHINE_CLASSES_FILE, unchanged; empty when the file is missing or empty. The first
// successful call's list is kept for the run. A read failure passes to the caller, and is not kept.
const std::vector<std::string>& get_machine_classes();

// The reading and remembering behind get_machine_classes, for a file of any path.
class MachineClasses {
  public:
    explicit MachineClasses(std::filesystem::path path) : path_(std::move(path)) {}
    const std::vector<std::string>& get();

  private:
    std::filesystem::path path_;
    std::optional<std::vector<std::string>> remembered_;
};

}  // namespace kvt_inspect::context
