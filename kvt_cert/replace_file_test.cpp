/*
 * Runs replace_file_as_root against real files and compares both the commands it issued and the
 * state it left behind. Each sudo call is logged as one line, so a test can state the exact
 * sequence: cp to the marked name, chmod where needed, mv onto the target, or rm after a failure.
 * The failure tests swap single programs for failing ones or put folders in the way, and the last
 * one runs with an interrupt pending.
 */
#include "kvt_cert/replace_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/test_support.hpp"
#include "kvt_cli/interrupt.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::permissions;
using testing::read_file;
using testing::write_file;

// Held as a std::string so that it can be appended to path strings with +.
const std::string MARK(temp_extension);

// The sudo stand-in runs every step as the invoking user, so the real cp, chmod, mv and rm act on
// files of a scratch directory. The new content comes in a file of mode 0600, as the tool's temporary
// files do.
class ReplaceFileTest : public testing::FakeProgramsTest {
  protected:
    void SetUp() override {
        // The base class goes first: root() and the programs on PATH exist only after it has run.
        FakeProgramsTest::SetUp();
        new_file_ = root() / "new";
        write_file(new_file_, "new content\n");
        ::chmod(new_file_.c_str(), 0600);
        // Only the parent folder is created, so a test starts without a target unless it writes
        // one.
        target_ = root() / "etc/target.conf";
        fs::create_directories(target_.parent_path());
    }

    // This and the next four helpers build the log lines expected for the default target. The log
    // joins arguments with single blanks, so each command is one string.
    std::string marked() const { return target_.string() + MARK; }
    std::string cp() const { return "cp -T " + new_file_.string() + " " + marked(); }
    // Inside the fixture this name hides the system call, which is why the tests write ::chmod to
    // set a mode.
    std::string chmod(const char* mode) const { return std::string("chmod ") + mode + " " + marked(); }
    std::string mv() const { return "mv -T " + marked() + " " + target_.string(); }
    std::string rm() const { return "rm -f " + marked(); }

    fs::path new_file_;
    fs::path target_;
};

TEST_F(ReplaceFileTest, ModeIsChangedOnlyWhereTheCopyDiffersFromTheWantedOne) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // the target's mode before, absent: no target
        mode_t mode;
        ExistingMode rule;
        const char* chmod;  // the chmod step expected, nullptr: none
        mode_t result;
    };
    // The copy starts with the new file's 0600, so a chmod is expected only where the wanted bits
    // differ. An existing 0600 target that keeps its mode needs none, though `mode` says 0644;
    // under ExistingMode::replaced the same target gets 0644. For 02640 the four-digit octal
    // format gives "2640", so the set-group-id bit survives.
    const Case cases[] = {
        {"new file", std::nullopt, 0644, ExistingMode::kept, "0644", 0644},
        {"new private file", std::nullopt, 0600, ExistingMode::kept, nullptr, 0600},
        {"existing file keeps its mode", 0640, 0644, ExistingMode::kept, "0640", 0640},
        {"existing file of the copy's mode", 0600, 0644, ExistingMode::kept, nullptr, 0600},
        {"existing file given the mode", 0600, 0644, ExistingMode::replaced, "0644", 0644},
        {"set-group-id bit kept", 02640, 0644, ExistingMode::kept, "2640", 02640},
    };
    for (const auto& c : cases) {
        fs::remove(target_);
        // The log is appended to, so the steps of the previous case would otherwise show up in
        // this one.
        fs::remove(root() / "sudo.log");
        if (c.existing) {
            write_file(target_, "old content\n");
            ::chmod(target_.c_str(), *c.existing);
        }
        replace_file_as_root(new_file_, target_, c.mode, c.rule);
        std::vector<std::string> expected = {cp()};
        if (c.chmod) expected.push_back(chmod(c.chmod));
        expected.push_back(mv());
        EXPECT_EQ(sudo_calls(), expected) << c.name;
        EXPECT_EQ(read_file(target_), "new content\n") << c.name;
        EXPECT_EQ(permissions(target_), c.result) << c.name;
        EXPECT_FALSE(fs::exists(marked())) << c.name;
    }
}

TEST_F(ReplaceFileTest, LeftoverMarkedCopyIsOverwrittenAndGivenTheWantedMode) {
    write_file(marked(), "half a file from an interrupted run, and longer than the new one");
    ::chmod(marked().c_str(), 0666);  // cp keeps the mode of a file it overwrites
    // No target exists, so the default 0644 is wanted; the leftover's 0666 differs from it and
    // brings the chmod. As the leftover is longer than the new content, the check below also shows
    // that nothing of its tail remains.
    replace_file_as_root(new_file_, target_);
    EXPECT_THAT(sudo_calls(), ElementsAre(cp(), chmod("0644"), mv()));
    EXPECT_EQ(read_file(target_), "new content\n");
    EXPECT_EQ(permissions(target_), 0644u);
}

TEST_F(ReplaceFileTest, LinkToAFileStaysAndTheFileItResolvesToIsReplaced) {
    const fs::path real = root() / "elsewhere/real.conf";
    write_file(real, "old content\n");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, target_);
    replace_file_as_root(new_file_, target_);
    // The marked copy sits beside the resolved file, not beside the link, so the final rename
    // stays within one directory. The mode also comes from the resolved file: 0640 against the
    // copy's 0600 calls for a chmod.
    const std::string real_marked = real.string() + MARK;
    EXPECT_THAT(sudo_calls(),
                ElementsAre("cp -T " + new_file_.string() + " " + real_marked, "chmod 0640 " + real_marked,
                            "mv -T " + real_marked + " " + real.string()));
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(read_file(real), "new content\n");
    EXPECT_EQ(permissions(real), 0640u);
}

TEST_F(ReplaceFileTest, FailedStepRemovesTheMarkedCopyLeavesTheTargetAndGoesOn) {
    struct Case {
        const char* name;
        const char* cp_program;  // a stand-in for cp, nullptr: the real one
        bool folder_in_the_way;
        bool rm_fails;
        const char* failed_program;
    };
    // A full file system: cp leaves part of the file behind and fails.
    const char* full_disk_cp = "head -c 3 \"$2\" > \"$3\"; echo 'cp: No space left on device' >&2; exit 1";
    const Case cases[] = {
        {"cp fails", full_disk_cp, false, false, "cp"},
        {"cp fails and so does rm", full_disk_cp, false, true, "cp"},
        {"mv onto a folder fails", nullptr, true, false, "mv"},
    };
    for (const auto& c : cases) {
        fs::remove(bin() / "cp");
        fs::remove(bin() / "rm");
        fs::remove_all(target_);
        fs::remove(root() / "sudo.log");
        if (c.cp_program) add_program("cp", c.cp_program);
        if (c.rm_fails) add_program("rm", "exit 1");
        if (c.folder_in_the_way) {
            fs::create_directories(target_);
        } else {
            write_file(target_, "old content\n");
        }
        ::testing::internal::CaptureStderr();
        try {
            replace_file_as_root(new_file_, target_);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const kvt_py::process::CalledProcessError& e) {
            // Argument 0 is "sudo", so the program that failed is argument 1. In the case where rm
            // fails too, this must still be cp: the cleanup's own failure may not replace the
            // first one.
            EXPECT_EQ(e.args().at(1), c.failed_program) << c.name;
        }
        ::testing::internal::GetCapturedStderr();
        // An ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(sudo_calls().empty()) << c.name;
        EXPECT_EQ(sudo_calls().back(), rm()) << c.name;
        if (c.folder_in_the_way) {
            EXPECT_TRUE(fs::is_empty(target_)) << c.name;
        } else {
            EXPECT_EQ(read_file(target_), "old content\n") << c.name;
        }
        // With a failing rm the partial copy stays; the next case's cp overwrites it.
        if (!c.rm_fails) {
            EXPECT_FALSE(fs::exists(marked())) << c.name;
        }
    }
}

TEST_F(ReplaceFileTest, LeftoverFolderAtTheMarkedNameIsNeverCopiedInto) {
    fs::create_directories(marked());
    write_file(target_, "old content\n");
    ::testing::internal::CaptureStderr();
    // cp -T refuses to put a file in place of a folder, and the cleanup's rm -f does not remove
    // folders, so the folder is still there, empty, for the check below.
    EXPECT_THROW(replace_file_as_root(new_file_, target_), kvt_py::process::CalledProcessError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(marked()));
    EXPECT_EQ(read_file(target_), "old content\n");
}

// In a child process: the interrupt flag, once raised, stays raised for the rest of the process.
// The process runner raises the interrupt again after every program while it is pending, also after
// the removal of the marked copy.
TEST_F(ReplaceFileTest, PendingInterruptStillRemovesTheMarkedCopy) {
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, so the fixture and the old target are set up in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(target_, "old content\n");
    // The signal is raised before the replacement starts, so cp runs to its end and the runner
    // then throws, which skips chmod and mv. The rm of the cleanup runs as well, and its own
    // interrupt is dropped. The exit code tells what went wrong: 10 no exception, 11 a different
    // one, 12 a marked copy left, 13 a changed target, 14 other commands than cp and rm.
    EXPECT_EXIT(
        {
            kvt_cli::interrupt::install_handler();
            ::raise(SIGINT);
            int code = 10;
            try {
                replace_file_as_root(new_file_, target_);
            } catch (const kvt_cli::interrupt::TerminalInterrupt&) {
                code = 0;
            } catch (...) {
                code = 11;
            }
            if (code == 0 && fs::exists(marked())) code = 12;
            if (code == 0 && read_file(target_) != "old content\n") code = 13;
            if (code == 0 && sudo_calls() != std::vector<std::string>{cp(), rm()}) code = 14;
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvt_cert
