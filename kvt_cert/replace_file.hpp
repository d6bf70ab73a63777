// Replacing a system file through sudo so that it is never seen, or left, half written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace kvt_cert {

// Whether a target that is already a regular file keeps its own permission bits.
enum class ExistingMode { kept, replaced };

// Replaces `target` with a copy of `new_file`, as root: "sudo cp --remove-destination --preserve=mode
// -T" to the target's name followed by the incoming marker, then "sudo mv -T" onto the target, a
// rename, so readers see the old file or the new one. The copy removes whatever sits at the marked
// name (a leftover, a link, a FIFO) and creates the marked copy anew and exclusively, root's, with the
// wanted permission bits from the start; after that the marked name is only renamed. The wanted bits
// are the target's own when it is a regular file and `existing` is kept, else `mode`. `new_file` is
// given the wanted bits first when it is the invoking user's own file (the tool's temporary files);
// any other file is first copied through sudo into a temporary file of the user's, so it must be
// nothing the user may not read. A symbolic link to a regular file stays a link: the file it resolves
// to is replaced. `before_rename`, when given, runs once the marked copy is complete, just before the
// rename. When a step fails (`before_rename` included), or the run is interrupted, the marked copy is
// removed with "sudo rm -f" and the failure goes on; the target is untouched. A folder at the marked
// name is such a failure.
void replace_file_as_root(const std::filesystem::path& new_file, const std::filesystem::path& target,
                          mode_t mode = 0644, ExistingMode existing = ExistingMode::kept,
                          const std::function<void()>& before_rename = nullptr);

}  // namespace kvt_cert
