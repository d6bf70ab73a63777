#include "kvt_cert/archive.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/names.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;

std::string without_end(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, text.size() - count));
}

// The joined path of a listed name; refuses one that would leave `prefix` (".." parts, or an
// absolute name elsewhere), since moving it would touch a file the archive never installed.
fs::path checked_join(const fs::path& prefix, std::string_view name) {
    const fs::path joined = join_prefix(prefix, name);
    const fs::path base = prefix.lexically_normal();
    const fs::path relative = joined.lexically_normal().lexically_relative(base);
    bool outside = relative.empty() && joined.lexically_normal() != base;
    for (const auto& part : relative) outside = outside || part == "..";
    if (outside)
        throw ArchiveMemberError("Archive member '" + std::string(name) + "' lies outside '" +
                                 prefix.string() + "'");
    return joined;
}

// tar lists a member once for every time the archive holds it ("tar -czf a etc etc/x.conf" holds
// etc/x.conf twice), but there is one file to move: the first occurrence counts.
std::vector<std::string> without_repeats(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& line : lines) {
        if (seen.insert(line).second) kept.push_back(line);
    }
    return kept;
}

}  // namespace

std::string enforce_trailing_newline(std::string_view text) {
    auto end = text.find_last_not_of('\n');
    std::string result(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
    result += '\n';
    return result;
}

std::string tar_transform_argument() {
    return "--transform=s/(\\.[^.\\/]+)$/\\1" + std::string(temp_extension) + "/rShx";
}

bool has_extension(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    return name.substr(dot + 1).find_first_of("/\\") == std::string_view::npos;
}

TemplateType template_type(std::string_view base) {
    const auto slash = base.find_last_of('/');
    const std::size_t part_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos || dot <= part_start || dot + 1 == base.size())
        return {"", std::string(base)};
    return {std::string(base.substr(dot + 1)), std::string(base.substr(0, dot))};
}

fs::path join_prefix(const fs::path& prefix, std::string_view name) {
    // Archives made with "tar -C dir ." name their members "./etc/..."; the moves and messages show the
    // path as it is meant. ".." stays: dropping it would change which file is meant.
    const fs::path joined = prefix / fs::path(name);
    fs::path clean = joined.root_path();
    for (const auto& part : joined.relative_path()) {
        if (!part.empty() && part != ".") clean /= part;
    }
    return clean.empty() ? fs::path(".") : clean;
}

std::map<std::string, std::string> type_to_content(const std::optional<vault::VaultCert>& cert) {
    if (!cert) return {};
    return {{"crt", enforce_trailing_newline(cert->certificate)},
            {"key", enforce_trailing_newline(cert->private_key)}};
}

std::vector<InstallStep> plan_install_steps(const std::vector<std::string>& extracted_files,
                                            const fs::path& prefix,
                                            const std::map<std::string, std::string>& type_to_content) {
    const std::vector<std::string> listed = without_repeats(extracted_files);
    std::vector<InstallStep> steps;
    for (const auto& line : listed) {
        if (line.ends_with(temp_extension) && !line.ends_with(template_extension)) {
            steps.push_back({InstallStep::Kind::move, checked_join(prefix, line),
                             checked_join(prefix, without_end(line, temp_extension.size())), ""});
        }
    }
    for (const auto& line : listed) {
        if (!line.ends_with(template_extension)) continue;
        const auto marked = checked_join(prefix, line);
        const auto type = template_type(without_end(line, template_extension.size()));
        const auto kind = type_to_content.contains(type.type_id) ? InstallStep::Kind::instantiate
                                                                 : InstallStep::Kind::remove;
        steps.push_back({kind, marked, checked_join(prefix, type.target), type.type_id});
    }
    // The name transform also renames directory members with an extension; tar creates such a
    // directory empty under its marked name (the members below it go to the unmarked one).
    // Deepest first, so that a marked directory inside another one is gone before its parent's turn.
    const std::string marked_directory_end = std::string(temp_extension) + "/";
    std::vector<InstallStep> directories;
    for (const auto& line : listed) {
        if (line.ends_with(marked_directory_end)) {
            const auto name = without_end(line, 1);
            directories.push_back({InstallStep::Kind::remove_directory, checked_join(prefix, name), {}, ""});
        }
    }
    const auto depth = [](const fs::path& path) { return std::distance(path.begin(), path.end()); };
    std::stable_sort(directories.begin(), directories.end(), [&](const InstallStep& a, const InstallStep& b) {
        return depth(a.source) > depth(b.source);
    });
    steps.insert(steps.end(), directories.begin(), directories.end());
    return steps;
}

void sudo_extract(const fs::path& tar_file_path, const fs::path& prefix,
                  const std::optional<vault::VaultCert>& cert_for_template) {
    process::RunOptions listing;
    listing.output = process::Output::capture_text;
    listing.error_output = process::ErrorOutput::drop;
    // --no-overwrite-dir: as root, tar would give a folder that exists the owner and mode of the
    // archive's entry for it, so an archive packed by an ordinary user, or from a private temporary
    // folder ("./" at 0700), would hand over /etc or "/" itself. Folders it creates take the entry's.
    const auto extracted =
        process::run({"sudo", "tar", "-C", prefix.string(), "--show-transformed-names", "--no-overwrite-dir",
                      tar_transform_argument(), "-xvzf", tar_file_path.string()},
                     listing);
    // One name a line; a CR before the LF belongs to the line end, not to the name.
    const auto listed = kvt_py::io_util::splitlines(extracted.output, kvt_py::io_util::LineEnds::lf_or_crlf);
    const auto contents = type_to_content(cert_for_template);
    for (const auto& step : plan_install_steps(listed, prefix, contents)) {
        switch (step.kind) {
            case InstallStep::Kind::move:
                kvt_cli::to_user::info("Updating '" + step.target.string() + "'.");
                process::run({"sudo", "mv", "-T", step.source.string(), step.target.string()});
                break;
            case InstallStep::Kind::instantiate: {
                kvt_cli::to_user::info("Instantiating '" + step.target.string() + "' as " + step.type_id +
                                       ".");
                process::RunOptions tee;
                tee.input = contents.at(step.type_id);
                tee.output = process::Output::discard;
                process::run({"sudo", "tee", "-a", step.source.string()}, tee);
                process::run({"sudo", "mv", "-T", step.source.string(), step.target.string()});
                break;
            }
            case InstallStep::Kind::remove:
                kvt_cli::to_user::error("Don't know how to instantiate " + step.target.string() + " as " +
                                        step.type_id + "! Skipping and removing it.");
                process::run({"sudo", "rm", step.source.string()});
                break;
            case InstallStep::Kind::remove_directory: {
                // One that is not empty holds something that this archive did not put there; rmdir
                // says why on standard error, and the installation goes on.
                process::RunOptions rmdir;
                rmdir.check = false;
                if (process::run({"sudo", "rmdir", step.source.string()}, rmdir).returncode != 0)
                    kvt_cli::to_user::error("Could not remove '" + step.source.string() +
                                            "'; leaving it in place.");
                break;
            }
        }
    }
}

void extract_certs(const fs::path& tar_file_path, const std::optional<vault::VaultCert>& cert_for_template) {
    kvt_cli::to_user::info("Extracting certs and config tar:");
    sudo_extract(tar_file_path, "/", cert_for_template);
    for (const auto& path : EXISTING_CERTS) make_world_readable_if_not(path);
    kvt_cli::to_user::info("Done.");
}

}  // namespace kvt_cert
