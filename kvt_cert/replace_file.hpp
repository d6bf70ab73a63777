// Replacing a system file through sudo so that it is never seen, or left, half written.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kvt_cert {

// Whether a target that is already a regular file keeps its own permission bits.
enum class ExistingMode { kept, replaced };

// Replaces `target` with a copy of `new_file`, as root: "sudo cp -T" to the target's name followed by
// the incoming marker, "sudo chmod" when that copy's permission bits differ from the wanted ones, and
// "sudo mv -T" onto the target, a rename, so readers see the old file or the new one. The wanted bits
// are the target's own when it is a regular file and `existing` is kept, else `mode`. A symbolic link
// to a regular file stays a link: the file it resolves to is replaced. When a step fails, or the
// run is interrupted, the marked copy is removed with "sudo rm -f" and the failure goes on; the target
// is untouched. A marked copy left by an earlier run is overwritten.
void replace_file_as_root(const std::filesystem::path& new_file, const std::filesystem::path& target,
                          mode_t mode = 0644, ExistingMode existing = ExistingMode::kept);

}  // namespace kvt_cert
