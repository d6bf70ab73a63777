// Test helpers for the tool's commands: stand-in programs on PATH and a private temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kvt_py/io_util.hpp"

namespace kvt_cert::testing {

// Whole buffers at a time: a character-wise read of the largest test files is slow in unoptimised builds.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The permission bits of `path` (symbolic links followed); a failing stat fails the test.
inline mode_t permissions(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Limits the size of files this process writes, as a full temporary folder would.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Sets an environment variable for the lifetime of the object (absent value: unset), then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A scratch directory with `bin/` first on PATH and `tmp/` as TMPDIR. `sudo` is a stand-in that logs
// its arguments to `sudo.log` and runs them as the invoking user.
class FakeProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "k4-cert-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(tmp());
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        tmpdir_.emplace("TMPDIR", tmp().string());
        add_program("sudo", "echo \"$*\" >> '" + (root_ / "sudo.log").string() + "'\nexec \"$@\"");
    }
    void TearDown() override {
        tmpdir_.reset();
        path_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path root() const { return root_; }
    std::filesystem::path bin() const { return root_ / "bin"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

    // Writes an sh script named `name` into bin/.
    void add_program(const std::string& name, const std::string& body) {
        const auto path = bin() / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }

    // The lines that stand-in programs appended to `name` in the scratch directory; none when nothing
    // wrote there.
    std::vector<std::string> logged_lines(const std::string& name) const {
        return kvt_py::io_util::splitlines(read_file(root_ / name), kvt_py::io_util::LineEnds::lf);
    }

    // The argument lines that the sudo stand-in saw, in order.
    std::vector<std::string> sudo_calls() const { return logged_lines("sudo.log"); }

    // Whatever is left in the private temporary directory.
    std::vector<std::string> leftover_temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp()))
            names.push_back(entry.path().filename());
        return names;
    }

  private:
    std::filesystem::path root_;
    std::optional<ScopedEnv> path_;
    std::optional<ScopedEnv> tmpdir_;
};

}  // namespace kvt_cert::testing
