// io_util's scope over the working directory, and the expansion of a leading tilde.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_open_file.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;
using detail::throw_errno;

// Looks up the home directory for the text between the tilde and the first slash, then puts the
// rest of the path behind it. With HOME=/home/someone/, "~/x" has slash 1 and an empty user, and
// gives /home/someone/x. An unknown user leaves the path as it came.
std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/', 1);
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* value = std::getenv("HOME")) {
            home = value;
        } else if (const struct passwd* entry = ::getpwuid(::getuid())) {
            home = entry->pw_dir;
        } else {
            return path;
        }
    } else if (const struct passwd* entry = ::getpwnam(user.c_str())) {
        home = entry->pw_dir;
    } else {
        return path;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A root home would turn "~/x" into "//x", so it is dropped there; a bare "~" still gives "/".
    if (home == "/" && slash != std::string::npos) home.clear();
    return home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

ChangeDirectory::ChangeDirectory(const fs::path& new_path) : new_path_(expand_user(new_path.string())) {}

void ChangeDirectory::enter() {
    // Each entry overwrites this one slot, so entering again before leaving loses the outer
    // directory.
    saved_path_ = fs::current_path().string();
    if (::chdir(new_path_.c_str()) != 0) throw_errno("cannot change directory", new_path_, errno);
}

void ChangeDirectory::exit() {
    if (!saved_path_) throw std::logic_error("ChangeDirectory left before it was entered");
    if (::chdir(saved_path_->c_str()) != 0)
        throw_errno("cannot change back to directory", *saved_path_, errno);
}

}  // namespace kvt_py::io_util
