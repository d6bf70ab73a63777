#include "kvt_cert/replace_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "kvt_cert/archive.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;

struct FileStatus {
    bool regular;
    mode_t permissions;
};

std::optional<FileStatus> file_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStatus{S_ISREG(st.st_mode), static_cast<mode_t>(st.st_mode & 07777)};
}

// The file that a link to a regular file resolves to; anything else, a link to a folder or a dangling
// one included, is replaced where it is.
fs::path replaced_path(const fs::path& target) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec) || !fs::is_regular_file(target, ec)) return target;
    const fs::path resolved = fs::canonical(target, ec);
    return ec ? target : resolved;
}

// Runs while a failure unwinds, so nothing here may take that failure's place: its own failure is
// dropped, and so is the TerminalInterrupt that process::run raises once the program has ended
// while an interrupt is pending (the failure that goes on reports that interrupt already).
void remove_marked_copy(const fs::path& marked) noexcept {
    try {
        process::run({"sudo", "rm", "-f", marked.string()});
    } catch (...) {
    }
}

}  // namespace

void replace_file_as_root(const fs::path& new_file, const fs::path& target, mode_t mode,
                          ExistingMode existing) {
    const fs::path replaced = replaced_path(target);
    const fs::path marked = replaced.string() + std::string(temp_extension);
    // A folder in the way lends no mode: the rename onto it fails anyway, and a secret copy must not
    // become readable to others meanwhile.
    const auto current = file_status(replaced);
    const mode_t wanted =
        existing == ExistingMode::kept && current && current->regular ? current->permissions : mode;
    try {
        // -T: a folder left at the marked name is an error, never a place to copy into.
        process::run({"sudo", "cp", "-T", new_file.string(), marked.string()});
        const auto copied = file_status(marked);
        if (!copied || copied->permissions != wanted)
            process::run({"sudo", "chmod", fmt::format("{:04o}", wanted), marked.string()});
        process::run({"sudo", "mv", "-T", marked.string(), replaced.string()});
    } catch (...) {
        remove_marked_copy(marked);
        throw;
    }
}

}  // namespace kvt_cert
