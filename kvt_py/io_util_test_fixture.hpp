// The fixture of io_util's tests: a fresh directory per test, and the working directory and HOME
// restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kvt_py/io_util.hpp"

namespace kvt_py::io_util {

// Each test gets its own directory below the temporary folder, removed afterwards.
class IoUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "io_util_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = std::filesystem::canonical(templ);
        cwd_ = std::filesystem::current_path();
        if (const char* home = std::getenv("HOME")) home_ = home;
    }
    void TearDown() override {
        std::filesystem::current_path(cwd_);
        if (home_) {
            ::setenv("HOME", home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ignored;
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path file_with(const std::string& name, const std::string& bytes) const {
        write_into(bytes, path(name), "wb");
        return path(name);
    }

    std::filesystem::path dir_;
    std::filesystem::path cwd_;
    std::optional<std::string> home_;
};

}  // namespace kvt_py::io_util
