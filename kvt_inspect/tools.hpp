// Ways for check functions to ask the machine: file contents, services, commands and the Debian
// package system. Every command runs to its end before a function returns; nothing is remembered.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvt_inspect/result.hpp"

namespace kvt_inspect::tools {

// The package is not installed. Its message is empty; an Error result shows its printable form.
class NotInstalledException : public std::runtime_error, public result::PrintableFailure {
  public:
    explicit NotInstalledException(std::string package_name);
    // "Package <package_name> is not installed."
    std::string printable_form() const override;

    std::string package_name;
};

// One command string for the system shell. An argument vector is a std::vector<std::string>; a vector
// of a single text must be named as such, since a braced single text would also make a ShellCommand.
struct ShellCommand {
    std::string text;
};

// The whole environment of a command, when it replaces the inherited one.
using Environment = std::map<std::string, std::string>;

// The whole text of the file, decoded strictly from the locale's encoding, CR LF and CR read as LF.
// Throws std::filesystem::filesystem_error or kvt_py::process::DecodeError.
std::string file_content(const std::filesystem::path& path);

// Runs the command with the tool's own streams and returns its exit status (128 + signal number for
// a signal). Throws kvt_py::process::StartError when the program cannot be started.
int call(const std::vector<std::string>& cmd);
int call(const ShellCommand& cmd);

// The command's standard output, decoded as strict UTF-8, line ends unchanged; standard error goes to
// the user. With `env` the command sees exactly that environment. Throws CalledProcessError for a
// status other than 0, DecodeError for output that is not UTF-8, StartError.
std::string command_output(const std::vector<std::string>& cmd, const std::optional<Environment>& env = {});
std::string command_output(const ShellCommand& cmd, const std::optional<Environment>& env = {});

// True when systemd reports the service active; false for every other answer, silently.
bool is_service_running(const std::string& service_name);

// The installed version of the package as dpkg-query prints it, without line end. Throws
// NotInstalledException when either dpkg or dpkg-query ends with a status other than 0.
std::string get_installed_version(const std::string& package_name);

// Names of the available packages that the package search finds for the term, in the order printed;
// one empty text when nothing matches.
std::vector<std::string> available_packages(const std::string& package_name);

// "<name> @ <version>" of each installed package whose listing line matches the basic regular
// expression; one empty text when nothing matches.
std::vector<std::string> installed_packages(const std::string& package_name);

}  // namespace kvt_inspect::tools
