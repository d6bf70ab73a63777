// Small file utilities: directories, text and byte files, YAML and JSON files, file digests, and a
// scope that changes the working directory and changes it back.
//
// Text is UTF-8 in memory. Text modes read and write files in the locale's encoding, strictly (bytes
// that do not decode and characters that cannot be encoded throw kvt_py::process::DecodeError); on
// reading, CR LF and a lone CR become LF. A mode containing "b" moves bytes unchanged. Failures of
// the file system are std::filesystem::filesystem_error; none is caught here.
#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvt_py::io_util {

// Plain data as the YAML and JSON operations read and write it: mappings (kept in document order),
// sequences, texts, integers, floating-point numbers, booleans and null. Nothing else is ever built.
// YAML mapping keys that are other scalars (numbers, booleans, null) become their text form, as JSON
// keys would; a sequence or mapping as a key is an error.
using PlainData = nlohmann::ordered_json;

// Creates `path` with every missing parent (permissions 0777 less the umask), unless it already is a
// directory (symbolic links followed). Throws when an entry on the way is not a directory.
void create_missing_dir(const std::filesystem::path& path);

// Deprecated form with a single text path: warns on the developer-diagnostics channel, then creates it.
void create_missing_dirs(const std::string& path);
void create_missing_dirs(const char* path);
// A path object is accepted only inside a sequence.
void create_missing_dirs(const std::filesystem::path& path) = delete;
// Creates each directory in order; the first failure ends the call, directories made before it stay.
void create_missing_dirs(const std::vector<std::filesystem::path>& paths);
void create_missing_dirs(std::initializer_list<std::filesystem::path> paths);
// A sequence of path-likes (texts, C strings, string views or path objects) that is neither one text
// nor one path object.
template <class Paths>
concept PathSequence =
    std::ranges::input_range<const Paths&> &&
    std::constructible_from<std::filesystem::path, std::ranges::range_reference_t<const Paths&>> &&
    !std::convertible_to<const Paths&, std::string_view> &&
    !std::same_as<std::remove_cvref_t<Paths>, std::filesystem::path>;

// The same for any other sequence of path-likes.
template <PathSequence Paths>
void create_missing_dirs(const Paths& paths) {
    for (const auto& path : paths) create_missing_dir(std::filesystem::path(path));
}

// Opens `filename` with `mode` ("w": created or emptied; "a", "x", "+" and "b" as usual) and writes
// `data` unchanged, no line end added. Throws std::invalid_argument for a mode that is not one.
void write_into(std::string_view data, const std::filesystem::path& filename, std::string_view mode = "w");

// The whole content of `filename`: text, or bytes in a "b" mode.
std::string read_file(const std::filesystem::path& filename, std::string_view mode = "r");

// As read_file, or nothing when the path does not exist. A path whose status cannot be read for any
// reason (a dangling link, an unsearchable parent) counts as not existing.
std::optional<std::string> read_file_optional(const std::filesystem::path& filename,
                                              std::string_view mode = "r");

// `text` without white space (blank, tab, LF, VT, FF, CR) at either end.
std::string strip(std::string_view text);

// Where splitlines ends a line. The rules differ on purpose: text from read_file carries LF alone, as do
// bytes that must come out unchanged, a program's output may end its lines in CR LF, and
// read_file_lines_optional ends them at every line end.
enum class LineEnds {
    lf,          // LF only; a CR and every other character stay in the line
    lf_or_crlf,  // LF, or CR LF as one end; a lone CR stays in the line
    all,         // LF, CR LF, CR, VT, FF, 0x1C, 0x1D, 0x1E, U+0085, U+2028 and U+2029
};

// Whether a line keeps the end that closed it.
enum class KeepEnds { no, yes };

// The lines of `text`, ended as `ends` says. A line end at the very end gives no empty last line (so
// an empty text has no lines), a last line without an end is a line all the same. With KeepEnds::yes
// the lines joined give `text` back unchanged.
std::vector<std::string> splitlines(std::string_view text, LineEnds ends, KeepEnds keep = KeepEnds::no);

// The lines of a text file without their line ends, or nothing when the path does not exist (as for
// read_file_optional). Lines end at LF, VT, FF, 0x1C, 0x1D, 0x1E, U+0085, U+2028 and U+2029; a line end
// at the very end gives no empty last line.
std::optional<std::vector<std::string>> read_file_lines_optional(const std::filesystem::path& path);

// What for_each_line and for_each_line_piece hand over of a file.
enum class LineContent {
    text,           // as read_file's text modes give it: decoded, CR LF and a lone CR turned into LF
    bytes,          // the bytes unchanged, as a "b" mode gives them
    checked_bytes,  // the bytes unchanged, yet the file must decode as for text
};

// The size of the pieces in which for_each_line and for_each_line_piece read a file.
inline constexpr std::size_t LINE_READ_PIECE_SIZE = 65536;

// Hands the lines of `filename` to `on_line` in order, as splitlines(content, ends, keep) gives them
// for the content that `content` names, reading the file in pieces: memory stays near the longest
// line, whatever the number of lines. The view lasts until `on_line` returns. Throws what read_file
// throws (a DecodeError names the file and the position in it, as read_file's does) and what `on_line`
// throws; either may come after some lines have been handed over.
void for_each_line(const std::filesystem::path& filename, LineContent content, LineEnds ends, KeepEnds keep,
                   const std::function<void(std::string_view line)>& on_line);

// As for_each_line, but each line in one or more pieces as the reading goes: `last` is true for the
// line's final piece (which may be empty), and the pieces joined give the line. A line is cut only
// right after a control character (a byte below 0x20), so that a text without one, a label say, lies
// within one piece, and a reader that keeps only part of a line holds little of a long line of such
// characters; a stretch without one comes in one piece.
void for_each_line_piece(const std::filesystem::path& filename, LineContent content, LineEnds ends,
                         KeepEnds keep,
                         const std::function<void(std::string_view piece, bool last)>& on_piece);

// The value of the one YAML document in `filename`; null for an empty document. Throws YAML::Exception
// for text that does not parse, and std::runtime_error for more than one document or a value that is
// not plain data.
PlainData read_yaml(const std::filesystem::path& filename);

// As read_yaml, but a new empty mapping when the path does not exist (missing entry, a parent that is
// not a directory, a loop of links) or the value is empty-like: null, false, zero, "", [] or {}.
// Any other failure to read the path's status throws.
PlainData read_yaml_optional(const std::filesystem::path& filename);

// Writes `data` as one YAML document (the emitter's default layout); texts that would read back as
// another kind are quoted.
void write_yaml_into(const PlainData& data, const std::filesystem::path& filename);

// Writes `data` as one compact JSON text. Throws nlohmann::json::type_error for text that is not UTF-8.
void write_json_into(const PlainData& data, const std::filesystem::path& filename);

// An incremental hash: any number of updates, then the digest.
class HashState {
  public:
    virtual ~HashState() = default;
    virtual void update(std::string_view bytes) = 0;
    // The digest as lower-case hexadecimal text.
    virtual std::string hexdigest() = 0;
};

// Makes a fresh hash state per call.
using HashFactory = std::function<std::unique_ptr<HashState>()>;

// A factory of the digest that OpenSSL's EVP knows by `name` ("md5", "sha256", ...). Throws
// std::invalid_argument for an unknown name.
HashFactory evp_hash(std::string name);

// The MD5 factory, the default of hash_of_file.
HashFactory md5();

// The digest of the bytes of `file`, fed in pieces of at most 4096 bytes.
std::string hash_of_file(const std::filesystem::path& file, const HashFactory& hash_function = md5());

// A scope over the process's working directory. Making the object changes nothing. Entering it
// remembers the current directory (absolute) in saved_path and changes to new_path; leaving it changes
// back to saved_path. The object may be entered again, also before it is left: each entry overwrites
// saved_path, so two entries in a row make both exits end in new_path.
class ChangeDirectory {
  public:
    // `new_path` with a leading "~" or "~user" expanded now; a relative path is taken from the
    // directory that is current at each entry. The target is not examined.
    explicit ChangeDirectory(const std::filesystem::path& new_path);

    // The entry step. Throws std::filesystem::filesystem_error when the change fails; the working
    // directory then stays as it was, and saved_path is already set.
    void enter();

    // The exit step. Throws std::filesystem::filesystem_error when the change back fails (the saved
    // directory is gone), std::logic_error before the first entry.
    void exit();

    // Enters, runs `body` and exits, also when `body` ends with a failure of any kind. When the entry
    // fails, neither `body` nor the exit runs; when the change back fails, that failure is thrown in
    // place of the one that ended `body`. Gives what `body` returns.
    template <class Body>
    std::invoke_result_t<Body&> run(Body&& body) {
        using Result = std::invoke_result_t<Body&>;
        enter();
        // A failure of the change back leaves the handler in place of the failure that it handles.
        if constexpr (std::is_void_v<Result>) {
            try {
                body();
            } catch (...) {
                exit();
                throw;
            }
            exit();
        } else {
            Result result = [&]() -> Result {
                try {
                    return body();
                } catch (...) {
                    exit();
                    throw;
                }
            }();
            exit();
            return result;
        }
    }

    // The target with the home directory expanded.
    const std::string& new_path() const { return new_path_; }
    // The working directory (absolute) that was current at the last entry; absent before the first.
    const std::optional<std::string>& saved_path() const { return saved_path_; }

  private:
    std::string new_path_;
    std::optional<std::string> saved_path_;
};

// `path` with a leading "~" (the HOME directory) or "~user" (that user's home) replaced; unchanged when
// the home directory is unknown.
std::string expand_user(const std::string& path);

}  // namespace kvt_py::io_util
