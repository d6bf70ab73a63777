// The package repository's signing keyring, the package sources that reference it, and the
// removal of the legacy repository key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvt_cert {

inline const std::filesystem::path SOURCES_LIST_DIR = "/etc/apt/sources.list.d";

// Downloads the keyring through the download cache, installs it, then adapts every regular file
// in SOURCES_LIST_DIR. Throws on a failed command or download; `fatal` (status 5) on an HTTP status.
void download_apt_gpg_key();

// Installs `file_path` as APT_KEYRING_FILE (replace_file_as_root: a new keyring is root's and 0644, a
// replaced one keeps its owner, group and mode) and makes it world-readable. `file_path` is only read.
void install_apt_gpg_key(const std::filesystem::path& file_path);

// Adapts every regular file (symbolic links followed, hidden files included) of `sources_dir`;
// a missing or unlistable directory has none.
void adapt_all_apt_sources(const std::filesystem::path& sources_dir = SOURCES_LIST_DIR);

// Makes the repository lines of one sources file reference the keyring and, when that changed the
// file, shows the difference and replaces the file (or the one its link resolves to) with
// replace_file_as_root, keeping its owner, group and mode. Throws when the file cannot be read as text
// (naming it) or the replacement fails.
void adapt_apt_sources_to_new_key(const std::filesystem::path& apt_sources_file);

// Deletes the legacy key with "sudo apt-key del" when "apt-key list" shows its fingerprint groups.
void remove_legacy_apt_key();

// ---- Pieces, exposed for tests ----

// "https://<repository host>/deb-k4w-keyring.gpg".
std::string apt_keyring_url();

// "signed-by=" followed by APT_KEYRING_FILE.
std::string signed_by_setting();

// One sources line (its line end kept) as it is written back.
std::string adapt_sources_line(std::string_view line);

// The 40-digit fingerprint as ten groups of four joined by single blanks.
std::string key_id_with_spaces(std::string_view key_id);

// The first five groups of `key_id_with_spaces` and the blanks between them (24 characters).
std::string legacy_key_search_key(std::string_view key_id);

}  // namespace kvt_cert
