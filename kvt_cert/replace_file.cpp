#include "kvt_cert/replace_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/temporary_files.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;

struct FileStatus {
    bool regular;
    uid_t owner;
    gid_t group;
    mode_t permissions;
};

std::optional<FileStatus> file_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStatus{S_ISREG(st.st_mode), st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// The file that a link to a regular file resolves to; anything else, a link to a folder or a dangling
// one included, is replaced where it is.
fs::path replaced_path(const fs::path& target) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec) || !fs::is_regular_file(target, ec)) return target;
    const fs::path resolved = fs::canonical(target, ec);
    return ec ? target : resolved;
}

void set_permissions(const fs::path& path, mode_t permissions) {
    if (::chmod(path.c_str(), permissions) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot change the mode of '" + path.string() + "'");
}

// `path` lies in a folder that nobody but the invoking user can enter, so root may act on it by name.
void give_owner(const fs::path& path, uid_t owner, gid_t group, mode_t permissions) {
    // "+": the numbers are never taken for names.
    process::run({"sudo", "chown", "-h", fmt::format("+{}:+{}", owner, group), path.string()});
    // Root's chown clears the set-user-id and set-group-id bits.
    if ((permissions & (S_ISUID | S_ISGID)) != 0)
        process::run({"sudo", "chmod", fmt::format("{:04o}", permissions), path.string()});
}

// Runs while a failure unwinds, so nothing here may take that failure's place: its own failure is
// dropped, and so is the TerminalInterrupt that process::run raises once the program has ended
// while an interrupt is pending (the failure that goes on reports that interrupt already).
void remove_marked_copy(const fs::path& marked) noexcept {
    try {
        process::run({"sudo", "rm", "-f", marked.string()}, {.cleanup = true});
    } catch (...) {
    }
}

}  // namespace

void replace_file_as_root(const fs::path& new_file, Source source_kind, const fs::path& target, mode_t mode,
                          ExistingMode existing, const std::function<void()>& before_rename) {
    const fs::path replaced = replaced_path(target);
    const fs::path marked = replaced.string() + std::string(temp_extension);
    // A folder in the way lends nothing: the rename onto it fails anyway, and a secret copy must not
    // become readable to others meanwhile.
    const auto current = file_status(replaced);
    const bool keeps = existing == ExistingMode::kept && current && current->regular;
    const mode_t wanted = keeps ? current->permissions : mode;

    // cp takes the mode, and the owner, from its source, so the source must carry them: a later chmod
    // or chown of the marked name would follow whatever was put there meanwhile (its folder may be
    // another user's, where a linked sources file resolves).
    std::optional<TemporaryFile> staged;
    fs::path source = new_file;
    if (source_kind == Source::other) {
        // A root file of the download cache, say. The user's own temporary file keeps its owner and
        // mode when cp writes into it.
        staged.emplace();
        set_permissions(staged->path(), wanted);
        process::run({"sudo", "cp", "-T", new_file.string(), staged->path().string()});
        source = staged->path();
    }
    const auto given = file_status(source);
    if (source_kind == Source::own_temporary && (!given || given->permissions != wanted))
        set_permissions(source, wanted);
    if (keeps && (!given || given->owner != current->owner || given->group != current->group))
        give_owner(source, current->owner, current->group, wanted);
    try {
        // --remove-destination: whatever sits at the marked name is unlinked, and the copy is then
        // created with O_EXCL, so a link planted in between is a failure, never followed. The kept
        // owner and the mode are set on the open copy. -T: a folder at the marked name is an error,
        // never a place to copy into.
        process::run({"sudo", "cp", "--remove-destination",
                      keeps ? "--preserve=mode,ownership" : "--preserve=mode", "-T", source.string(),
                      marked.string()});
        if (before_rename) before_rename();
        process::run({"sudo", "mv", "-T", marked.string(), replaced.string()});
    } catch (...) {
        remove_marked_copy(marked);
        throw;
    }
}

}  // namespace kvt_cert
