#include "kvt_py/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "kvt_cli/interrupt.hpp"
#include "kvt_py/process_pipe_calls.hpp"

namespace proc = kvt_py::process;
using testing::HasSubstr;

namespace {

// Runs `body` in a forked child, where the signal handler and its flag cannot leak into other tests;
// gives the child's exit status (its return value), or 100 + the signal that killed it.
int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// True when this process has no child left to await.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The value of a "SigXxx:" line of /proc/<pid>/status as a mask of signals.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return ~0ULL;
}

constexpr unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

TEST(Process, CapturesTextFeedsInputAndReportsTheStatus) {
    auto r = proc::run({"cat"}, {.input = std::string("héllo\n"), .output = proc::Output::capture_text});
    EXPECT_EQ(r.output, "héllo\n");
    EXPECT_EQ(r.returncode, 0);

    r = proc::run({"sh", "-c", "exit 3"}, {.check = false});
    EXPECT_EQ(r.returncode, 3);

    // A large input and output both pass without the pipes blocking each other.
    std::string big(1 << 20, 'x');
    r = proc::run({"cat"}, {.input = big, .output = proc::Output::capture_bytes});
    EXPECT_EQ(r.output.size(), big.size());
}

TEST(Process, FailedStatusNamesTheCommandAndTheStatus) {
    try {
        proc::run({"sh", "-c", "exit 7", "arg with blank"});
        ADD_FAILURE() << "no failure";
    } catch (const proc::CalledProcessError& e) {
        EXPECT_EQ(e.returncode(), 7);
        EXPECT_STREQ(e.what(), "Command 'sh -c 'exit 7' 'arg with blank'' returned non-zero exit status 7.");
    }
}

TEST(Process, ProgramThatCannotStartIsAFailure) {
    EXPECT_THROW(proc::run({"k4-cert-no-such-program"}), proc::StartError);
}

TEST(Process, ErrorOutputCanBeDroppedAndOutputDiscarded) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto r = proc::run({"sh", "-c", "echo out; echo err >&2"},
                       {.output = proc::Output::discard, .error_output = proc::ErrorOutput::drop});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.output, "");
}

TEST(Process, EnvironmentCanBeReplaced) {
    auto r = proc::run({"/usr/bin/env"}, {.output = proc::Output::capture_text, .env = {{{"ONLY", "this"}}}});
    EXPECT_EQ(r.output, "ONLY=this\n");
}

TEST(Process, StrictDecodingRefusesInvalidUtf8) {
    try {
        proc::run({"printf", "ok\\377"}, {.output = proc::Output::capture_text});
        ADD_FAILURE() << "no failure";
    } catch (const proc::DecodeError& e) {
        EXPECT_STREQ(e.what(),
                     "'utf-8' codec can't decode the output of 'printf 'ok\\377'': invalid byte sequence at "
                     "position 2");
    }
    EXPECT_THROW(proc::decode("\xc0\xaf", proc::Decoding::utf8), proc::DecodeError);      // overlong
    EXPECT_THROW(proc::decode("\xed\xa0\x80", proc::Decoding::utf8), proc::DecodeError);  // surrogate
    EXPECT_EQ(proc::decode("\xe2\x9c\x93", proc::Decoding::utf8), "\xe2\x9c\x93");
    auto bytes = proc::run({"printf", "\\377"}, {.output = proc::Output::capture_bytes});
    EXPECT_EQ(bytes.output, "\xff");
}

TEST(Process, ConversionWritesOutTheCharacterTheConverterHeldBack) {
    // Under BIG5-HKSCS Ê followed by a combining mark is one character of its own, so the converter
    // waits for what follows Ê; at the end of the text only the flush gives it.
    struct Case {
        const char* from;
        const char* to;
        std::string text;
        std::string converted;
    };
    const Case cases[] = {
        {"UTF-8", "BIG5-HKSCS", "A\xc3\x8a", "A\x88\x66"},
        {"UTF-8", "ISO-8859-1", "A\xc3\x8a", "A\xca"},
        {"ISO-8859-1", "UTF-8", "A\xca", "A\xc3\x8a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proc::convert(c.text, c.from, c.to, "the text"), c.converted) << c.from << " to " << c.to;
    }
}

// Outside values in shell strings must stay one word and run nothing else.
TEST(Process, ShellQuotingKeepsOneWord) {
    for (std::string word : {"plain", "two words", "it's", "a;touch /tmp/k4-cert-pwned", "$(id)", "'", ""}) {
        auto r = proc::run_shell("printf '%s|' " + proc::shell_quote(word),
                                 {.output = proc::Output::capture_text});
        EXPECT_EQ(r.output, word + "|") << word;
    }
    EXPECT_EQ(proc::shell_quote("it's"), "'it'\\''s'");
}

TEST(Process, EndingSignalReachesTheProgramWhichIsAwaited) {
    // The program signals the tool, as a CI runner or the terminal would, then would run for 20 s
    // unless it is told.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        const int outcome = in_child([signal] {
            kvt_cli::interrupt::install_handler();
            const auto start = std::chrono::steady_clock::now();
            try {
                proc::run({"sh", "-c", "kill -" + std::to_string(signal) + " $PPID; exec sleep 20"});
            } catch (const kvt_cli::interrupt::TerminalInterrupt& interrupt) {
                const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
                return interrupt.signal == signal && quick && no_child_left() ? 0 : 1;
            }
            return 2;
        });
        EXPECT_EQ(outcome, 0) << signal;
    }
}

TEST(Process, AfterTheSignalOnlyACleanUpStartsAndItRunsToItsEnd) {
    // A signal that arrived while no program ran: the next step of the installation must not start,
    // while the removal of what the run made is not cut short. Either way the run ends as interrupted.
    struct Case {
        const char* name;
        bool cleanup;
        bool program_runs;
    };
    const Case cases[] = {
        {"an ordinary program is refused", false, false},
        {"a clean-up runs to its end", true, true},
    };
    for (const Case& c : cases) {
        const std::filesystem::path mark =
            std::filesystem::temp_directory_path() / ("process_test_mark_" + std::to_string(::getpid()));
        std::filesystem::remove(mark);
        const int outcome = in_child([&mark, &c] {
            kvt_cli::interrupt::install_handler();
            ::raise(SIGTERM);
            try {
                proc::run({"sh", "-c", "sleep 0.2; touch \"$0\"", mark.string()}, {.cleanup = c.cleanup});
            } catch (const kvt_cli::interrupt::TerminalInterrupt& interrupt) {
                return interrupt.signal == SIGTERM && no_child_left() ? 0 : 1;
            }
            return 2;
        });
        EXPECT_EQ(outcome, 0) << c.name;
        EXPECT_EQ(std::filesystem::exists(mark), c.program_runs) << c.name;
        std::filesystem::remove(mark);
    }
}

TEST(Process, InheritedStreamThatNobodyReadsGoesNowhere) {
    // `k4-cert update | head -n 1`, or `> /dev/full`: the output is lost, and the "OK" of a program
    // must not kill it (SIGPIPE) or fail it (ENOSPC).
    struct Case {
        const char* name;
        int fd;
        bool pipe_without_reader;  // else /dev/full, after a failed write of the tool's own
        const char* command;
    };
    const Case cases[] = {
        {"standard output, a pipe without reader", STDOUT_FILENO, true, "echo OK"},
        {"standard error, a pipe without reader", STDERR_FILENO, true, "echo OK >&2"},
        {"standard output on a full device", STDOUT_FILENO, false, "echo OK"},
    };
    for (const Case& c : cases) {
        const int outcome = in_child([&c] {
            ::signal(SIGPIPE, SIG_IGN);
            if (c.pipe_without_reader) {
                int fds[2];
                if (::pipe(fds) != 0) return 90;
                ::close(fds[0]);
                ::dup2(fds[1], c.fd);
            } else {
                const int full = ::open("/dev/full", O_WRONLY);
                if (full < 0) return 91;
                ::dup2(full, c.fd);
                std::fputs("lost\n", stdout);
                if (std::fflush(stdout) == 0) return 92;
            }
            return proc::run({"sh", "-c", c.command}, {.check = false}).returncode;
        });
        EXPECT_EQ(outcome, 0) << c.name;
    }
}

TEST(Process, ProgramStartsWithEndingSignalsInTheirDefaultDisposition) {
    struct Case {
        bool ignore_hangup_at_start;  // as nohup starts a program
        unsigned long long blocked_none, ignored_none, ignored_all;
    };
    const Case cases[] = {
        {false, bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP),
         bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGPIPE), 0},
        {true, bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP), bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE),
         bit(SIGHUP)},
    };
    for (const Case& c : cases) {
        const int outcome = in_child([&c] {
            // The caller blocks SIGUSR1 and SIGTERM and ignores SIGPIPE, as some parents do.
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR1);
            sigaddset(&blocked, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            ::signal(SIGPIPE, SIG_IGN);
            if (c.ignore_hangup_at_start) ::signal(SIGHUP, SIG_IGN);
            kvt_cli::interrupt::install_handler();
            const std::string status =
                proc::run({"cat", "/proc/self/status"}, {.output = proc::Output::capture_text}).output;
            const auto blk = status_mask(status, "SigBlk");
            const auto ign = status_mask(status, "SigIgn");
            if ((blk & c.blocked_none) != 0 || (blk & bit(SIGUSR1)) == 0) return 1;
            if ((ign & c.ignored_none) != 0 || (ign & c.ignored_all) != c.ignored_all) return 2;
            return 0;
        });
        EXPECT_EQ(outcome, 0) << c.ignore_hangup_at_start;
    }
}

// Pipe calls that fail with EIO, as a broken descriptor would.
int failing_ppoll(pollfd*, nfds_t, const timespec*, const sigset_t*) {
    errno = EIO;
    return -1;
}
ssize_t failing_read(int, void*, size_t) {
    errno = EIO;
    return -1;
}
ssize_t failing_write(int, const void*, size_t) {
    errno = EIO;
    return -1;
}

TEST(Process, BrokenExchangeIsAFailureNamingTheCommandAfterTheProgramEnded) {
    struct Case {
        const char* what;
        proc::detail::PipeCalls calls;
    };
    const Case cases[] = {
        {"Could not wait for the pipes of 'sh -c ", {.ppoll = failing_ppoll}},
        {"Could not read the output of 'sh -c ", {.read = failing_read}},
        {"Could not write the input of 'sh -c ", {.write = failing_write}},
    };
    for (const Case& c : cases) {
        proc::detail::pipe_calls() = c.calls;
        try {
            // Reads its input, then writes more than a pipe holds: a runner that stopped early and
            // returned the output so far would see it cut short.
            proc::run({"sh", "-c", "cat >/dev/null; head -c 200000 /dev/zero"},
                      {.input = std::string("input"), .output = proc::Output::capture_bytes});
            ADD_FAILURE() << "no failure: " << c.what;
        } catch (const proc::PipeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.what));
            EXPECT_THAT(e.what(), HasSubstr(std::strerror(EIO)));
        }
        proc::detail::pipe_calls() = {};
        EXPECT_TRUE(no_child_left()) << c.what;
    }
}

}  // namespace
