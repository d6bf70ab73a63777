// Replacing a system file through sudo so that it is never seen, or left, half written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace kvt_cert {

// What the new content comes in. A temporary file of the tool's own (a TemporaryFile, or a file in a
// TemporaryDirectory: the invoking user's, in a folder nobody else can enter) is given the copy's mode
// and owner where it is, so the caller must not rely on either afterwards. Any other file, a root file
// of the download cache say, is only read, through sudo, and stays as it is.
enum class Source { own_temporary, other };

// Whether a target that is already a regular file keeps its own owner, group and permission bits.
enum class ExistingMode { kept, replaced };

// Replaces `target` with a copy of `new_file`, as root: "sudo cp --remove-destination --preserve=mode
// -T" (",ownership" too when the owner is kept) to the target's name followed by the incoming marker,
// then "sudo mv -T" onto the target, a rename, so readers see the old file or the new one. The copy
// removes whatever sits at the marked name (a leftover, a link, a FIFO) and creates the marked copy
// anew and exclusively, with its final owner, group and permission bits from the start, set on the open
// file; after that the marked name is only renamed. Those are the target's own when it is a regular
// file and `existing` is kept, else root's and `mode`. The copy's source carries them beforehand:
// `new_file` itself when it is the tool's own, else a staged copy of it in a temporary file of the
// user's. A symbolic link to a regular file stays a link: the file it resolves to is replaced.
// `before_rename`, when given, runs once the marked copy is complete, just before the rename. When a
// step fails (`before_rename` included), or the run is interrupted, the marked copy is removed with
// "sudo rm -f" and the failure goes on; the target is untouched. A folder at the marked name is such a
// failure.
void replace_file_as_root(const std::filesystem::path& new_file, Source source,
                          const std::filesystem::path& target, mode_t mode = 0644,
                          ExistingMode existing = ExistingMode::kept,
                          const std::function<void()>& before_rename = nullptr);

}  // namespace kvt_cert
