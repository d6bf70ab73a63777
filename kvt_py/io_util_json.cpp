// io_util's JSON files.
#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_open_file.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;

void write_json_into(const PlainData& data, const fs::path& filename) {
    // dump() without an indent gives compact text without a final newline, and throws on invalid
    // UTF-8.
    detail::write_text(filename, [&data] { return data.dump(); });
}

}  // namespace kvt_py::io_util
