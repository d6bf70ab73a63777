#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_test_fixture.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

TEST_F(IoUtilTest, ChangeDirectoryEntersOnlyWhenEntered) {
    fs::create_directories(path("home/work"));
    ::setenv("HOME", path("home").c_str(), 1);
    fs::current_path(dir_);
    ChangeDirectory guard("~/work");
    EXPECT_EQ(guard.new_path(), path("home/work").string());
    EXPECT_EQ(guard.saved_path(), std::nullopt);
    EXPECT_EQ(fs::current_path(), dir_);

    const fs::path inside = guard.run([&] {
        EXPECT_EQ(guard.saved_path(), dir_.string());
        // A relative target is taken from the directory current at entry.
        ChangeDirectory up("..");
        EXPECT_EQ(up.new_path(), "..");
        up.run([] { EXPECT_EQ(fs::current_path().filename(), "home"); });
        return fs::current_path();
    });
    EXPECT_EQ(inside, path("home/work"));
    EXPECT_EQ(fs::current_path(), dir_);

    // Entered again after leaving: the new entry's directory is the one saved.
    fs::current_path(path("home"));
    guard.run([] {});
    EXPECT_EQ(guard.saved_path(), path("home").string());
    EXPECT_EQ(fs::current_path(), path("home"));
}

TEST_F(IoUtilTest, ChangeDirectoryEnteredTwiceEndsBothExitsInItsTarget) {
    fs::create_directory(path("target"));
    fs::current_path(dir_);
    ChangeDirectory guard(path("target"));
    guard.run([&] {
        guard.run([&] { EXPECT_EQ(guard.saved_path(), path("target").string()); });
        EXPECT_EQ(fs::current_path(), path("target"));
    });
    EXPECT_EQ(fs::current_path(), path("target"));
}

TEST_F(IoUtilTest, ChangeDirectoryOnErrors) {
    fs::current_path(dir_);
    file_with("file", "");
    for (const char* target : {"missing", "file"}) {
        ChangeDirectory guard(target);
        bool ran = false;
        EXPECT_THROW(guard.run([&] { ran = true; }), fs::filesystem_error) << target;
        EXPECT_FALSE(ran) << target;
        EXPECT_EQ(guard.saved_path(), dir_.string()) << target;  // set before the change failed
        EXPECT_EQ(fs::current_path(), dir_) << target;
    }
    EXPECT_THROW(ChangeDirectory("missing").exit(), std::logic_error);

    // A failure inside the scope reaches the caller after the change back.
    fs::create_directory(path("inner"));
    ChangeDirectory inner("inner");
    EXPECT_THROW(inner.run([] { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_EQ(fs::current_path(), dir_);
    // So does a failure that is no std::exception.
    struct Unusual {};
    EXPECT_THROW(inner.run([] { throw Unusual{}; }), Unusual);
    EXPECT_EQ(fs::current_path(), dir_);

    // The saved directory disappears: the failed change back is what reaches the caller, in place of
    // the failure that ended the scope, if any.
    for (bool body_fails : {false, true}) {
        fs::create_directories(path("gone/inner"));
        fs::current_path(path("gone"));
        ChangeDirectory guard(path("inner"));
        try {
            guard.run([&] {
                fs::remove_all(path("gone"));
                if (body_fails) throw std::runtime_error("inside");
            });
            ADD_FAILURE() << "no failure " << body_fails;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1(), path("gone")) << body_fails;
        }
        fs::current_path(dir_);
    }
}

TEST_F(IoUtilTest, ExpandUserReplacesALeadingTilde) {
    ::setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(expand_user("~"), "/home/someone");
    EXPECT_EQ(expand_user("~/x/y"), "/home/someone/x/y");
    EXPECT_EQ(expand_user("a/~/b"), "a/~/b");
    EXPECT_EQ(expand_user("~no_such_user_here/x"), "~no_such_user_here/x");
    EXPECT_EQ(expand_user("~root/x"), "/root/x");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(expand_user("~/x"), "/x");
    EXPECT_EQ(expand_user("~"), "/");
}

}  // namespace
}  // namespace kvt_py::io_util
