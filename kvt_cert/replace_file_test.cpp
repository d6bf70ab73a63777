#include "kvt_cert/replace_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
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
// files of a scratch directory. The new content comes in a file of mode 0600 in a private folder, as
// the tool's temporary files do.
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

    std::string marked() const { return target_.string() + MARK; }
    // The copy onto the marked name; `keeps`: the target's owner is kept as well as its mode.
    std::string cp(const fs::path& source, bool keeps) const {
        return std::string("cp --remove-destination --preserve=") + (keeps ? "mode,ownership" : "mode") +
               " -T " + source.string() + " " + marked();
    }
    std::string cp(bool keeps = false) const { return cp(new_file_, keeps); }
    std::string mv() const { return "mv -T " + marked() + " " + target_.string(); }
    std::string rm() const { return "rm -f " + marked(); }

    fs::path new_file_;
    fs::path target_;
};

TEST_F(ReplaceFileTest, MarkedCopyIsMadeWithTheWantedModeAndOnlyRenamed) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // the target's mode before, absent: no target
        mode_t mode;
        ExistingMode rule;
        mode_t result;
        bool keeps;
    };
    const Case cases[] = {
        {"new file", std::nullopt, 0644, ExistingMode::kept, 0644, false},
        {"new private file", std::nullopt, 0600, ExistingMode::kept, 0600, false},
        {"existing file keeps its mode", 0640, 0644, ExistingMode::kept, 0640, true},
        {"existing file given the mode", 0600, 0644, ExistingMode::replaced, 0644, false},
        {"set-group-id bit kept", 02640, 0644, ExistingMode::kept, 02640, true},
    };
    for (const auto& c : cases) {
        fs::remove(target_);
        fs::remove(root() / "sudo.log");
        if (c.existing) {
            write_file(target_, "old content\n");
            ::chmod(target_.c_str(), *c.existing);
        }
        // The strictest umask: a copy that took its mode from the umask would show it.
        const mode_t umask_before = ::umask(077);
        replace_file_as_root(new_file_, Source::own_temporary, target_, c.mode, c.rule);
        ::umask(umask_before);
        EXPECT_THAT(sudo_calls(), ElementsAre(cp(c.keeps), mv())) << c.name;
        EXPECT_EQ(read_file(target_), "new content\n") << c.name;
        EXPECT_EQ(permissions(target_), c.result) << c.name;
        EXPECT_FALSE(fs::exists(marked())) << c.name;
    }
}

TEST_F(ReplaceFileTest, WhateverSitsAtTheMarkedNameIsReplacedNeverWrittenThrough) {
    // What an interrupted run, or someone who can write the folder, leaves at the marked name.
    const fs::path outside = root() / "secret";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a longer leftover of another mode",
         [](const fs::path& at) {
             write_file(at, "half a file from an interrupted run, and longer than the new one");
             ::chmod(at.c_str(), 0666);
         }},
        {"a link to a file", [&outside](const fs::path& at) { fs::create_symlink(outside, at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        fs::remove(root() / "sudo.log");
        fs::remove(target_);
        write_file(outside, "nobody else's\n");
        ::chmod(outside.c_str(), 0600);
        c.plant(marked());
        replace_file_as_root(new_file_, Source::own_temporary, target_);
        EXPECT_THAT(sudo_calls(), ElementsAre(cp(), mv())) << c.name;
        EXPECT_EQ(read_file(target_), "new content\n") << c.name;
        EXPECT_FALSE(fs::is_symlink(target_)) << c.name;
        EXPECT_EQ(permissions(target_), 0644u) << c.name;
        EXPECT_EQ(read_file(outside), "nobody else's\n") << c.name;
        EXPECT_EQ(permissions(outside), 0600u) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(marked()))) << c.name;
    }
}

TEST_F(ReplaceFileTest, LinkToAFileStaysAndTheFileItResolvesToIsReplaced) {
    const fs::path real = root() / "elsewhere/real.conf";
    write_file(real, "old content\n");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, target_);
    replace_file_as_root(new_file_, Source::own_temporary, target_);
    const std::string real_marked = real.string() + MARK;
    EXPECT_THAT(sudo_calls(), ElementsAre("cp --remove-destination --preserve=mode,ownership -T " +
                                              new_file_.string() + " " + real_marked,
                                          "mv -T " + real_marked + " " + real.string()));
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(read_file(real), "new content\n");
    EXPECT_EQ(permissions(real), 0640u);
}

// The keyring installed from the download cache: the cache's file stays as it is, even when it is the
// invoking user's (a run by root).
TEST_F(ReplaceFileTest, OtherSourceIsStagedInAFileOfTheUsersAndLeftAsItWas) {
    write_file(target_, "old content\n");
    ::chmod(target_.c_str(), 0644);
    replace_file_as_root(new_file_, Source::other, target_);
    const auto calls = sudo_calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string staging_prefix = "cp -T " + new_file_.string() + " " + tmp().string() + "/";
    ASSERT_EQ(calls[0].substr(0, staging_prefix.size()), staging_prefix);
    const fs::path staged = calls[0].substr(calls[0].rfind(' ') + 1);
    EXPECT_EQ(calls[1], cp(staged, true));
    EXPECT_EQ(calls[2], mv());
    EXPECT_EQ(read_file(target_), "new content\n");
    EXPECT_EQ(permissions(target_), 0644u);
    EXPECT_EQ(permissions(new_file_), 0600u);
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

// A sources file that the invoking user reads through its group, say, must stay readable to it.
TEST_F(ReplaceFileTest, ReplacedFileKeepsItsOwnerAndGroupNewFileIsRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    struct Case {
        const char* name;
        Source source;
        std::optional<std::pair<uid_t, gid_t>> owner;  // the target's before, absent: no target
        mode_t mode;
        ExistingMode rule;
        uid_t result_owner;
        gid_t result_group;
    };
    const Case cases[] = {
        {"root and another group", Source::own_temporary, std::pair{0u, 4u}, 0640, ExistingMode::kept, 0, 4},
        {"another user", Source::own_temporary, std::pair{65534u, 65534u}, 0644, ExistingMode::kept, 65534,
         65534},
        {"another user, set-user-id", Source::own_temporary, std::pair{65534u, 65534u}, 04755,
         ExistingMode::kept, 65534, 65534},
        {"staged from another file", Source::other, std::pair{65534u, 4u}, 02750, ExistingMode::kept, 65534,
         4},
        {"new file", Source::own_temporary, std::nullopt, 0644, ExistingMode::kept, 0, 0},
        {"made anew", Source::own_temporary, std::pair{65534u, 65534u}, 0644, ExistingMode::replaced, 0, 0},
    };
    for (const auto& c : cases) {
        fs::remove(target_);
        write_file(new_file_, "new content\n");
        ::chown(new_file_.c_str(), 0, 0);
        ::chmod(new_file_.c_str(), 0600);
        if (c.owner) {
            write_file(target_, "old content\n");
            ASSERT_EQ(::chown(target_.c_str(), c.owner->first, c.owner->second), 0);
            ::chmod(target_.c_str(), c.mode);
        }
        replace_file_as_root(new_file_, c.source, target_, 0644, c.rule);
        struct stat st {};
        ASSERT_EQ(::stat(target_.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_uid, c.result_owner) << c.name;
        EXPECT_EQ(st.st_gid, c.result_group) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.owner ? c.mode : 0644u) << c.name;
        EXPECT_EQ(read_file(target_), "new content\n") << c.name;
        EXPECT_FALSE(fs::exists(marked())) << c.name;
    }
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
    const char* full_disk_cp =
        "for a; do src=$dst; dst=$a; done; head -c 3 \"$src\" > \"$dst\"; "
        "echo 'cp: No space left on device' >&2; exit 1";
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
            replace_file_as_root(new_file_, Source::own_temporary, target_);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const kvt_py::process::CalledProcessError& e) {
            EXPECT_EQ(e.args().at(1), c.failed_program) << c.name;
        }
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(sudo_calls().empty()) << c.name;
        EXPECT_EQ(sudo_calls().back(), rm()) << c.name;
        if (c.folder_in_the_way) {
            EXPECT_TRUE(fs::is_empty(target_)) << c.name;
        } else {
            EXPECT_EQ(read_file(target_), "old content\n") << c.name;
        }
        if (!c.rm_fails) {
            EXPECT_FALSE(fs::exists(marked())) << c.name;
        }
    }
}

TEST_F(ReplaceFileTest, StepBeforeTheRenameRunsOnTheCompleteCopyAndItsFailureStopsTheRename) {
    write_file(target_, "old content\n");
    std::optional<std::string> seen;
    replace_file_as_root(new_file_, Source::own_temporary, target_, 0644, ExistingMode::kept,
                         [&] { seen = read_file(marked()); });
    EXPECT_EQ(seen, "new content\n");
    EXPECT_EQ(read_file(target_), "new content\n");

    write_file(target_, "old content\n");
    fs::remove(root() / "sudo.log");
    EXPECT_THROW(replace_file_as_root(new_file_, Source::own_temporary, target_, 0644, ExistingMode::kept,
                                      [] { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_THAT(sudo_calls(), ElementsAre(cp(true), rm()));
    EXPECT_EQ(read_file(target_), "old content\n");
    EXPECT_FALSE(fs::exists(marked()));
}

TEST_F(ReplaceFileTest, LeftoverFolderAtTheMarkedNameIsNeverCopiedInto) {
    fs::create_directories(marked());
    write_file(target_, "old content\n");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(replace_file_as_root(new_file_, Source::own_temporary, target_),
                 kvt_py::process::CalledProcessError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(marked()));
    EXPECT_EQ(read_file(target_), "old content\n");
}

// In a child process: the interrupt flag, once raised, stays raised for the rest of the process. The
// copy no longer starts, while the removal of the marked name (a leftover of an earlier run) does.
TEST_F(ReplaceFileTest, PendingInterruptStartsNoCopyButStillRemovesTheMarkedName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(target_, "old content\n");
    write_file(marked(), "left over by an interrupted run\n");
    EXPECT_EXIT(
        {
            kvt_cli::interrupt::install_handler();
            ::raise(SIGINT);
            int code = 10;
            try {
                replace_file_as_root(new_file_, Source::own_temporary, target_);
            } catch (const kvt_cli::interrupt::TerminalInterrupt&) {
                code = 0;
            } catch (...) {
                code = 11;
            }
            if (code == 0 && fs::exists(marked())) code = 12;
            if (code == 0 && read_file(target_) != "old content\n") code = 13;
            if (code == 0 && sudo_calls() != std::vector<std::string>{rm()}) code = 14;
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvt_cert
