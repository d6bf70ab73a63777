// io_util's directories and text files: creating directories, writing and reading files, lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_open_file.hpp"
#include "kvt_py/process.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;
using detail::File;
using detail::throw_errno;

namespace {

const kvt_cli::to_user::logging::Logger& diagnostics() {
    return kvt_cli::to_user::logging::get_logger("kvt_py.io_util");
}

// How a mode text opens a file.
struct OpenMode {
    int flags = 0;
    bool binary = false;
};

// Mode letters as the usual file facility takes them: exactly one of "rwax", at most one "+", and at
// most one of "b" and "t".
OpenMode parse_mode(std::string_view mode) {
    // Counts the letters by group and judges the counts at the end, so the order does not matter:
    // "r+b" and "rb+" mean the same.
    int kinds = 0, pluses = 0, binaries = 0, texts = 0;
    char kind = 0;
    for (char c : mode) {
        switch (c) {
            case 'r':
            case 'w':
            case 'a':
            case 'x':
                ++kinds;
                kind = c;
                break;
            case '+':
                ++pluses;
                break;
            case 'b':
                ++binaries;
                break;
            case 't':
                ++texts;
                break;
            default:
                // Large enough to fail the check below, and later letters can only raise it or set
                // it again.
                kinds = 99;
        }
    }
    // An empty mode has kinds 0 and "rw" has 2, so both are refused; "rbt" fails by its binaries +
    // texts of 2.
    if (kinds != 1 || pluses > 1 || binaries + texts > 1) {
        throw std::invalid_argument("invalid mode: '" + std::string(mode) + "'");
    }
    const bool both = pluses == 1;
    OpenMode result;
    result.binary = binaries == 1;
    switch (kind) {
        case 'r':
            result.flags = both ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        case 'x':
            result.flags = (both ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL;
            break;
    }
    result.flags |= O_CLOEXEC;
    return result;
}

// Text as the caller sees it: CR LF and a lone CR become LF.
std::string translate_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Steps over the LF of a pair, so CR LF gives one LF and not two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// stat follows links, so a dangling link counts as absent, as does a path whose status cannot be
// read for another reason.
bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The length of the line end that starts at `i` under `ends`, or 0 where none starts.
std::size_t line_end_at(std::string_view text, std::size_t i, LineEnds ends) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') return 1;
    if (c == '\r' && ends != LineEnds::lf) {
        if (i + 1 < text.size() && text[i + 1] == '\n') return 2;
        return ends == LineEnds::all ? 1 : 0;
    }
    if (ends != LineEnds::all) return 0;
    if (c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
    // Near the end of the text substr gives fewer bytes, which then match nothing.
    if (text.substr(i, 2) == "\xc2\x85") return 2;  // U+0085
    if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9")
        return 3;  // U+2028, U+2029
    return 0;
}

}  // namespace

void create_missing_dir(const fs::path& path) {
    std::error_code ignored;
    // With an error code the check does not throw; a status that cannot be read goes on to the
    // calls below, which report the reason.
    if (fs::is_directory(path, ignored)) return;
    if (path.empty()) throw_errno("cannot create directory", path, ENOENT);
    // The last level is made here, so that an existing entry that is no directory is reported.
    if (path.has_parent_path() && path.parent_path() != path) {
        fs::path parent = path.parent_path();
        if (!fs::is_directory(parent, ignored)) fs::create_directories(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Saved because the directory check can change errno. EEXIST is accepted when a directory
        // is there by now, also one that another process made since the first check.
        const int err = errno;
        // A trailing slash leaves an empty last part whose parent is the directory itself.
        if (!(err == EEXIST && fs::is_directory(path, ignored)))
            throw_errno("cannot create directory", path, err);
    }
}

void create_missing_dirs(const std::string& path) {
    diagnostics().warning(
        "Using 'create_missing_dirs' with a string as argument is deprecated. Use 'create_missing_dir' "
        "instead.");
    // The explicit vector picks the sequence overload; the plain string would call this function
    // again.
    create_missing_dirs(std::vector<fs::path>{fs::path(path)});
}

// A literal thus takes the same path and gets the same warning as a string.
void create_missing_dirs(const char* path) { create_missing_dirs(std::string(path)); }

void create_missing_dirs(const std::vector<fs::path>& paths) {
    // Stops at the first failure; the directories made before it stay.
    for (const auto& path : paths) create_missing_dir(path);
}

void create_missing_dirs(std::initializer_list<fs::path> paths) {
    for (const auto& path : paths) create_missing_dir(path);
}

void write_into(std::string_view data, const fs::path& filename, std::string_view mode) {
    // Parsed before the open, so a bad mode throws while the file is still untouched.
    const OpenMode open_mode = parse_mode(mode);
    File file(filename, open_mode.flags);
    if (open_mode.binary) {
        file.write_all(data);
    } else {
        // Encoding comes after the open, so when it throws under "w" the old content is already
        // gone.
        file.write_all(process::encode_locale(std::string(data)));
    }
    file.close();
}

std::string read_file(const fs::path& filename, std::string_view mode) {
    const OpenMode open_mode = parse_mode(mode);
    File file(filename, open_mode.flags);
    std::string content = file.read_all();
    file.close();
    if (open_mode.binary) return content;
    return translate_newlines(
        process::decode(content, process::Decoding::locale, "'" + filename.string() + "'"));
}

std::optional<std::string> read_file_optional(const fs::path& filename, std::string_view mode) {
    // A file that vanishes between the check and the read makes read_file throw.
    if (!path_exists(filename)) return std::nullopt;
    return read_file(filename, mode);
}

std::string strip(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // For "  a b\n" first is 2 and the last non-blank 4, so 4 - 2 + 1 = 3 characters stay: "a b".
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::vector<std::string> splitlines(std::string_view text, LineEnds ends, KeepEnds keep) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t end_length = line_end_at(text, i, ends);
        if (end_length == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start + (keep == KeepEnds::yes ? end_length : 0)));
        i += end_length;
        start = i;
    }
    // Takes the rest after the last line end: "a\nb" gives "b" here, while "a\n" has nothing left
    // and adds no empty line.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::vector<std::string>> read_file_lines_optional(const fs::path& path) {
    if (!path_exists(path)) return std::nullopt;
    // read_file has already turned CR and CR LF into LF, so `all` adds the other ends, such as
    // form feed.
    return splitlines(read_file(path), LineEnds::all);
}

}  // namespace kvt_py::io_util
