// Installation of certificate archives below a prefix through `sudo tar`, with incoming names,
// moves into place and filled templates.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_cert/vault.hpp"

namespace kvt_cert {

// Appended by tar's name transform to every extracted name that ends in an extension.
inline constexpr std::string_view temp_extension = ".__k4_cert_incoming__";
// Ends the name of a template member inside the archive.
inline constexpr std::string_view template_marker = ".__k4_cert_template__";
// What an extracted template's name ends with.
inline constexpr std::string_view template_extension = ".__k4_cert_template__.__k4_cert_incoming__";

// `text` without its trailing "\n" characters, followed by exactly one "\n".
std::string enforce_trailing_newline(std::string_view text);

// Installs the gzip tar archive below `prefix`, folders that exist keeping their owner, group and
// mode: every name with an extension is extracted under an incoming name and then moved into place
// with "mv -T" (a folder in the way is a failure, a link in the way is replaced); templates are filled
// from `cert_for_template` ("crt", "key") or reported and removed; marked directories that tar leaves
// empty are removed. Throws CalledProcessError/DecodeError when a command fails, and
// ArchiveMemberError before any move when a listed member lies outside `prefix`.
void sudo_extract(const std::filesystem::path& tar_file_path, const std::filesystem::path& prefix = "/",
                  const std::optional<vault::VaultCert>& cert_for_template = std::nullopt);

// The tool's install function for certificate archives: announces, installs below "/", then makes the
// candidate certificates found at load world-readable.
void extract_certs(const std::filesystem::path& tar_file_path,
                   const std::optional<vault::VaultCert>& cert_for_template = std::nullopt);

// ---- The pieces of `sudo_extract`, exposed for tests ----

// A member name listed by tar that would land outside the prefix.
class ArchiveMemberError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The tar argument that puts `temp_extension` behind a name's final extension.
std::string tar_transform_argument();

// Whether `name` ends in an extension: a "." and one or more characters other than ".", "/", "\".
bool has_extension(std::string_view name);

// Type of a template name whose `template_extension` is already stripped: the text after the last
// dot of its last part when that dot is neither the part's first nor its last character, else "".
// `target` is the name without the type extension.
struct TemplateType {
    std::string type_id;
    std::string target;
};
TemplateType template_type(std::string_view base);

// `prefix` joined with a listed name (a name beginning with "/" stands for itself).
std::filesystem::path join_prefix(const std::filesystem::path& prefix, std::string_view name);

// One step after the extraction, in the order the steps run.
struct InstallStep {
    enum class Kind { move, instantiate, remove, remove_directory } kind;
    std::filesystem::path source;  // the extracted, marked path
    std::filesystem::path target;  // move/instantiate: the final path; remove: the would-be target
    std::string type_id;           // templates only
};

// The steps for tar's listing: all marked members first, then the templates, then the marked
// directories, each group in listing order; a name listed again adds no step. Throws
// ArchiveMemberError for such a name outside `prefix`.
std::vector<InstallStep> plan_install_steps(const std::vector<std::string>& extracted_files,
                                            const std::filesystem::path& prefix,
                                            const std::map<std::string, std::string>& type_to_content);

// "crt" and "key" mapped to the certificate and private key (each ending in one newline); empty
// without a certificate.
std::map<std::string, std::string> type_to_content(const std::optional<vault::VaultCert>& cert);

}  // namespace kvt_cert
