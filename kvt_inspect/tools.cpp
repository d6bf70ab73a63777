/*
 * Runs system commands for checks and turns their output or exit status into values. There are two
 * ways to run one: call returns the status whatever it is, while command_output returns the text
 * and throws when the command fails. The service and package queries are built on these two, so
 * they inherit that difference.
 */
#include "kvt_inspect/tools.hpp"

#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_inspect::tools {

namespace process = kvt_py::process;

namespace {

// Leaves `check` at its default, under which a non-zero exit throws CalledProcessError;
// get_installed_version depends on that.
process::RunOptions capture_options(const std::optional<Environment>& env) {
    process::RunOptions options;
    options.output = process::Output::capture_text;
    options.decoding = process::Decoding::utf8;
    options.env = env;
    return options;
}

// With `check` off a non-zero status is an answer for the caller and not a failure.
process::RunOptions status_options() {
    process::RunOptions options;
    options.check = false;
    return options;
}

// The output with white space removed at both ends, split at every LF: no output at all is one empty
// piece, as a split gives, where it has no lines.
std::vector<std::string> split_stripped_lines(const std::string& output) {
    // Stripping comes first, or the final line end could leave an extra empty piece: "a\nb\n"
    // gives "a" and "b".
    std::vector<std::string> pieces =
        kvt_py::io_util::splitlines(kvt_py::io_util::strip(output), kvt_py::io_util::LineEnds::lf);
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

}  // namespace

// The base message stays empty; the readable text is made by printable_form from the package name.
NotInstalledException::NotInstalledException(std::string package_name)
    : std::runtime_error(""), package_name(std::move(package_name)) {}

std::string NotInstalledException::printable_form() const {
    return "Package " + package_name + " is not installed.";
}

std::string file_content(const std::filesystem::path& path) { return kvt_py::io_util::read_file(path); }

int call(const std::vector<std::string>& cmd) { return process::run(cmd, status_options()).returncode; }

int call(const ShellCommand& cmd) { return process::run_shell(cmd.text, status_options()).returncode; }

std::string command_output(const std::vector<std::string>& cmd, const std::optional<Environment>& env) {
    return process::run(cmd, capture_options(env)).output;
}

std::string command_output(const ShellCommand& cmd, const std::optional<Environment>& env) {
    return process::run_shell(cmd.text, capture_options(env)).output;
}

// systemctl reports an active unit by exit status 0, and every other status counts as not running.
bool is_service_running(const std::string& service_name) {
    return call(ShellCommand{"systemctl is-active --quiet " + process::shell_quote(service_name)}) == 0;
}

std::string get_installed_version(const std::string& package_name) {
    try {
        // dpkg knows the package at all; both of its streams go nowhere.
        command_output({"sh", "-c", "dpkg -l " + process::shell_quote(package_name) + " > /dev/null 2>&1"});
        // No shell is involved here, so ${Version} reaches dpkg-query unexpanded as its format.
        return command_output({"dpkg-query", "-f", "${Version}", "-W", package_name});
    } catch (const process::CalledProcessError&) {
        // A failure of either command ends here, so callers see one exception type for a package
        // that cannot be queried.
        throw NotInstalledException(package_name);
    }
}

// A pipeline's status is that of its last command, awk, so a search without matches does not throw
// but gives a single empty text.
std::vector<std::string> available_packages(const std::string& package_name) {
    return split_stripped_lines(command_output(
        {"sh", "-c", "apt-cache search " + process::shell_quote(package_name) + " | awk '{print $1;}'"}));
}

// Keeps the lines marked "ii" and joins name and version, so "ii openssl 3.0" becomes "openssl @
// 3.0". The argument is a grep pattern matched against the whole line, so other packages can
// appear too. No match gives one empty text, as grep's status is hidden by awk.
std::vector<std::string> installed_packages(const std::string& package_name) {
    return split_stripped_lines(command_output({"sh", "-c",
                                                "dpkg -l | grep " + process::shell_quote(package_name) +
                                                    " | grep \"^ii\" | awk '{print $2 \" @ \" $3};'"}));
}

}  // namespace kvt_inspect::tools
