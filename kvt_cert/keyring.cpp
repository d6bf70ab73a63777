#include "kvt_cert/keyring.hpp"

#include <array>
#include <k4_cert_settings.hpp>
#include <system_error>
#include <vector>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/download_cache.hpp"
#include "kvt_cert/file_io.hpp"
#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/names.hpp"
#include "kvt_cert/replace_file.hpp"
#include "kvt_cert/temporary_files.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {

namespace {

namespace fs = std::filesystem;
namespace process = kvt_py::process;
namespace io_util = kvt_py::io_util;

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        result.append(text, start, found - start);
        result.append(to);
        start = found + from.size();
    }
    result.append(text, start);
    return result;
}

}  // namespace

std::string apt_keyring_url() {
    return "https://" + std::string(k4_cert_settings::APT_HOST) + "/deb-k4w-keyring.gpg";
}

std::string signed_by_setting() { return "signed-by=" + APT_KEYRING_FILE; }

std::string adapt_sources_line(std::string_view line) {
    const std::array<std::string_view, 3> hosts = {
        k4_cert_settings::APT_HOST, k4_cert_settings::APT_FORMER_HOST_1, k4_cert_settings::APT_FORMER_HOST_2};
    bool matches = false;
    for (auto host : hosts) matches = matches || line.find(host) != std::string_view::npos;
    if (!matches) return std::string(line);
    const std::string setting = signed_by_setting();
    if (line.find(setting) != std::string_view::npos) return std::string(line);
    if (line.find(']') != std::string::npos) return replace_all(line, "]", " " + setting + "]");
    return replace_all(line, "deb ", "deb [" + setting + "] ");
}

std::string key_id_with_spaces(std::string_view key_id) {
    std::string result;
    for (std::size_t i = 0; i < key_id.size(); i += 4) {
        if (i > 0) result += ' ';
        result.append(key_id.substr(i, 4));
    }
    return result;
}

std::string legacy_key_search_key(std::string_view key_id) {
    const std::string spaced = key_id_with_spaces(key_id);
    // 40 digits and 9 blanks make 49 characters; 49 / 2 = 24 is five groups with the four blanks
    // between them.
    return spaced.substr(0, spaced.size() / 2);
}

void install_apt_gpg_key(const fs::path& file_path) {
    // The path is a fresh download or the cache's own copy, which must stay as it is.
    replace_file_as_root(file_path, Source::other, APT_KEYRING_FILE);
    make_world_readable_if_not(APT_KEYRING_FILE);
}

void download_apt_gpg_key() {
    // The keyring goes in first, so that no source refers to a keyring that failed to download or
    // install.
    download_and_install_file(apt_keyring_url(), install_apt_gpg_key);
    adapt_all_apt_sources(SOURCES_LIST_DIR);
}

void adapt_all_apt_sources(const fs::path& sources_dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // The names are collected before any file is touched, because replacing a file creates and
    // renames entries in this same directory.
    for (fs::directory_iterator it(sources_dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        // A marked copy left by an interrupted replacement is the tool's own, not a source; under a strict
        // umask it may not even be readable, which would fail every later run.
        if (entry.filename().string().ends_with(temp_extension)) continue;
        // A separate error code, so that a dangling link is just skipped.
        std::error_code status_ec;
        if (fs::is_regular_file(entry, status_ec)) adapt_apt_sources_to_new_key(entry);
    }
}

void adapt_apt_sources_to_new_key(const fs::path& apt_sources_file) {
    const TemporaryDirectory temp_dir;
    const fs::path output_file = temp_dir.path() / "output.list";
    {
        // Lines are rewritten as bytes so that untouched lines come out identical; the file must still
        // be text in the locale's encoding. They are written in pieces: a write for each line would make
        // a long file slow, one for the whole file would hold it in memory. A failure half way leaves
        // only the output, which goes with the temporary directory.
        constexpr std::size_t piece_size = 64 * 1024;
        FileWriter out(output_file);
        std::string piece;
        io_util::for_each_line(apt_sources_file, io_util::LineContent::checked_bytes, io_util::LineEnds::lf,
                               io_util::KeepEnds::yes, [&](std::string_view line) {
                                   piece += adapt_sources_line(line);
                                   if (piece.size() < piece_size) return;
                                   out.append(piece);
                                   piece.clear();
                               });
        out.append(piece);
        out.close();
    }

    process::RunOptions unchecked;
    unchecked.check = false;
    if (process::run({"cmp", "-s", apt_sources_file.string(), output_file.string()}, unchecked).returncode ==
        0)
        return;

    kvt_cli::to_user::info("Updated " + apt_sources_file.string() + " to reference to the new key:");
    process::run({"diff", apt_sources_file.string(), output_file.string()}, unchecked);
    replace_file_as_root(output_file, Source::own_temporary, apt_sources_file);
}

void remove_legacy_apt_key() {
    const std::string old_key_id(k4_cert_settings::LEGACY_KEY_FINGERPRINT);
    const std::string search_key = legacy_key_search_key(old_key_id);

    process::RunOptions listing;
    listing.output = process::Output::capture_bytes;
    listing.error_output = process::ErrorOutput::drop;
    // This run stays checked: a failing "apt-key list" throws instead of passing for a list
    // without the key.
    const auto listed = process::run({"apt-key", "list"}, listing);
    if (listed.output.find(search_key) == std::string::npos) return;

    kvt_cli::to_user::good("Removing key " + old_key_id + " from the old location.");
    process::run({"sudo", "apt-key", "del", old_key_id});
    kvt_cli::to_user::good("Success!");
}

}  // namespace kvt_cert
