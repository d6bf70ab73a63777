#include "kvt_cli/to_user.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

namespace tu = kvt_cli::to_user;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class ToUserTest : public testing::Test {
  protected:
    void SetUp() override {
        saved_level_ = tu::get_min_level();
        saved_also_log_ = tu::get_also_log();
        tu::logging::reset_root();
        // Starts off so that records do not mix into captured standard error; a test that wants
        // them has to switch it on.
        tu::set_also_log(false);
    }
    void TearDown() override {
        tu::set_min_level(saved_level_);
        tu::set_also_log(saved_also_log_);
        tu::logging::reset_root();
        unsetenv("TO_USER_LEVEL");
    }

    struct Written {
        std::string out;
        std::string err;
    };
    // Runs the action with both streams captured. The braces guarantee left-to-right evaluation,
    // so standard output is collected first. An action that throws would skip the collecting, so
    // only actions that return belong here.
    static Written capture(const std::function<void()>& action) {
        CaptureStdout();
        CaptureStderr();
        action();
        return {GetCapturedStdout(), GetCapturedStderr()};
    }

  private:
    tu::Level saved_level_{};
    bool saved_also_log_{};
};

TEST_F(ToUserTest, LevelFromNameTakesExactMemberNamesOnly) {
    EXPECT_EQ(tu::level_from_name("DEBUG"), tu::Level::DEBUG);
    EXPECT_EQ(tu::level_from_name("ERROR"), tu::Level::ERROR);
    struct Row {
        const char* label;
        const char* message;
    };
    // Near misses, such as a longer word, the wrong case and a leading space. Folding of case
    // belongs to load, so lower case has to fail here.
    for (Row row :
         {Row{"WARNING", "Label 'WARNING' is not in 'Level'. It only has DEBUG, INFO, WARN, ERROR."},
          Row{"debug", "Label 'debug' is not in 'Level'. It only has DEBUG, INFO, WARN, ERROR."},
          Row{"", "Label '' is not in 'Level'. It only has DEBUG, INFO, WARN, ERROR."},
          Row{" WARN", "Label ' WARN' is not in 'Level'. It only has DEBUG, INFO, WARN, ERROR."}}) {
        try {
            tu::level_from_name(row.label);
            ADD_FAILURE() << "no failure for '" << row.label << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
}

TEST_F(ToUserTest, LoadTakesTheLevelFromTheEnvironmentInAnyCase) {
    unsetenv("TO_USER_LEVEL");
    tu::load();
    EXPECT_EQ(tu::get_min_level(), tu::Level::WARN);
    for (const char* value : {"debug", "Debug", "DEBUG"}) {
        setenv("TO_USER_LEVEL", value, 1);
        tu::load();
        EXPECT_EQ(tu::get_min_level(), tu::Level::DEBUG) << value;
    }
    // Upper-casing gives WARNING, which is not the member name WARN.
    setenv("TO_USER_LEVEL", "warning", 1);
    EXPECT_THROW(tu::load(), std::invalid_argument);
    setenv("TO_USER_LEVEL", "", 1);
    try {
        tu::load();
        ADD_FAILURE() << "an empty level was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("Label ''"));
    }
}

TEST_F(ToUserTest, AlsoLogFollowsWhetherStandardOutputIsATerminal) {
    int master = -1;
    int slave = -1;
    // A pseudo-terminal makes isatty true for standard output even when the tests run without a
    // terminal.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int saved = dup(STDOUT_FILENO);
    // Text still buffered has to reach the real standard output before the descriptor is swapped.
    fflush(stdout);
    dup2(slave, STDOUT_FILENO);
    tu::load();
    bool on_terminal = tu::get_also_log();
    // Restored before the expectations, so that a failure report goes to the real standard output
    // rather than the pseudo-terminal.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);
    close(master);
    EXPECT_FALSE(on_terminal);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    tu::load();
    bool on_pipe = tu::get_also_log();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(on_pipe);
}

// Which output functions write at each minimum level, on which stream, with which colour and prefix.
TEST_F(ToUserTest, OutputFunctionsAreGatedColouredAndRouted) {
    // Says for one minimum level which gated functions write. good and always have no column
    // because they are expected to write at every level.
    struct Row {
        tu::Level min;
        bool debug, info, warn, error;
    };
    for (Row row :
         {Row{tu::Level::DEBUG, true, true, true, true}, Row{tu::Level::INFO, false, true, true, true},
          Row{tu::Level::WARN, false, false, true, true},
          Row{tu::Level::ERROR, false, false, false, false}}) {
        tu::set_min_level(row.min);
        SCOPED_TRACE(std::string(tu::level_name(row.min)));
        auto w = capture([] { tu::debug("d"); });
        // Grey is bright black, code 90; the colours further down are 33 for yellow, 31 for red
        // and 32 for green, and 0 resets.
        EXPECT_EQ(w.out, row.debug ? "\x1b[90md\x1b[0m\n" : "");
        w = capture([] { tu::info("i"); });
        EXPECT_EQ(w.out, row.info ? "i\n" : "");
        w = capture([] { tu::warn("w"); });
        EXPECT_EQ(w.err, row.warn ? "\x1b[33mw\x1b[0m\n" : "");
        EXPECT_EQ(w.out, "");
        w = capture([] { tu::error("e"); });
        EXPECT_EQ(w.err, row.error ? "\x1b[31mError: e\x1b[0m\n" : "");
        w = capture([] { tu::good("g"); });
        EXPECT_EQ(w.out, "\x1b[32mg\x1b[0m\n");
        w = capture([] { tu::always("a"); });
        EXPECT_EQ(w.out, "a\n");
    }
}

TEST_F(ToUserTest, FatalWritesWhateverTheLevelAndRequestsTheExit) {
    tu::set_min_level(tu::Level::ERROR);
    CaptureStderr();
    try {
        tu::fatal("stop", 0);
        ADD_FAILURE() << "fatal returned";
    } catch (const tu::ExitRequest& request) {
        EXPECT_EQ(request.exit_code, 0);
    }
    EXPECT_EQ(GetCapturedStderr(), "\x1b[31mFATAL ERROR: stop\x1b[0m\n");
}

TEST_F(ToUserTest, ShownMessagesAreLoggedUncolouredAfterBeingWritten) {
    tu::set_min_level(tu::Level::WARN);
    tu::configure_logger(true, true);  // root at debug, so every record passes
    tu::set_also_log(true);
    auto w = capture([] {
        tu::error("broken");
        // Stopped by the minimum level before logging is reached, so it leaves no record although
        // the root accepts debug.
        tu::info("hidden");
    });
    // The message itself comes first, then the record with the prefix but without colour.
    EXPECT_THAT(w.err, testing::StartsWith("\x1b[31mError: broken\x1b[0m\n"));
    EXPECT_THAT(w.err, HasSubstr(" - kvt_cli.to_user - error - Error: broken\n"));
    EXPECT_THAT(w.err, testing::Not(HasSubstr("hidden")));
    EXPECT_EQ(w.out, "");

    // The handler is still attached, so the missing record is due to the switch alone.
    tu::set_also_log(false);
    w = capture([] { tu::warn("quiet"); });
    EXPECT_EQ(w.err, "\x1b[33mquiet\x1b[0m\n");
}

TEST_F(ToUserTest, ConfigureLoggerOnlyLowersTheLevel) {
    struct Row {
        tu::Level min;
        std::optional<bool> verbose, debug;
        tu::LogLevel expected;
    };
    // The fourth row is the edge case: INFO lies above DEBUG, so verbose must not raise the level.
    for (Row row : {Row{tu::Level::ERROR, std::nullopt, std::nullopt, tu::LogLevel::error},
                    Row{tu::Level::ERROR, true, std::nullopt, tu::LogLevel::info},
                    Row{tu::Level::ERROR, true, true, tu::LogLevel::debug},
                    Row{tu::Level::DEBUG, true, std::nullopt, tu::LogLevel::debug},
                    Row{tu::Level::WARN, false, false, tu::LogLevel::warning}}) {
        // Drops the previous row's handler and level, so that each row sees only its own call.
        tu::logging::reset_root();
        tu::set_min_level(row.min);
        tu::configure_logger(row.verbose, row.debug);
        EXPECT_EQ(tu::logging::root_level(), row.expected);
        EXPECT_EQ(tu::get_min_level(), row.min);
    }
}

TEST_F(ToUserTest, EachConfigureLoggerAddsAHandler) {
    tu::set_min_level(tu::Level::INFO);
    tu::configure_logger();
    tu::configure_logger();
    EXPECT_EQ(tu::logging::root_handler_count(), 2u);
    CaptureStderr();
    // Calling the logger directly bypasses also-log; the two handlers each write the record once.
    tu::_logger().info("twice");
    std::string err = GetCapturedStderr();
    std::size_t count = 0;
    for (auto pos = err.find("twice"); pos != std::string::npos; pos = err.find("twice", pos + 1)) ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(ToUserTest, RecordsBelowTheRootLevelOrWithoutHandlersGoNowhere) {
    CaptureStderr();
    // critical clears the starting root level of warning, so only the lack of handlers can silence
    // it.
    tu::_logger().critical("nobody listens");
    EXPECT_EQ(GetCapturedStderr(), "");
    tu::set_min_level(tu::Level::WARN);
    tu::configure_logger();
    CaptureStderr();
    // Now a handler exists, and the root level drops the record because 20 is below 30.
    tu::_logger().info("below warning");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A reader that went away must not stop the caller between two steps: every output function returns
// (fatal with its exit request), and the streams keep the error for the end of the program to report.
// In a child, whose standard streams may be broken at will.
TEST_F(ToUserTest, FailedWritesDoNotStopTheCallerAndStayOnTheStream) {
    struct Case {
        const char* name;
        std::function<void(int fd)> break_stream;
    };
    const Case cases[] = {
        {"a closed pipe",
         [](int fd) {
             int fds[2];
             if (pipe(fds) != 0) _exit(90);
             close(fds[0]);
             dup2(fds[1], fd);
             close(fds[1]);
         }},
        {"a full device",
         [](int fd) {
             const int full = open("/dev/full", O_WRONLY);
             if (full < 0) _exit(90);
             dup2(full, fd);
             close(full);
         }},
    };
    for (const Case& c : cases) {
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGPIPE, SIG_IGN);
            c.break_stream(STDOUT_FILENO);
            c.break_stream(STDERR_FILENO);
            tu::set_min_level(tu::Level::DEBUG);
            int reached = 0;
            tu::debug("d");
            tu::info("i");
            tu::good("g");
            tu::always("a");
            tu::warn("w");
            tu::error("e");
            reached = 1;
            try {
                tu::fatal("f", 5);
            } catch (const tu::ExitRequest& request) {
                if (request.exit_code == 5) reached = 2;
            }
            _exit(reached == 2 && ferror(stdout) && ferror(stderr) ? 0 : 10 + reached);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    }
}

}  // namespace
