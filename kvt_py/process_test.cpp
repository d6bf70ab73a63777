#include "kvt_py/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

namespace proc = kvt_py::process;
using testing::HasSubstr;

namespace {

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
    EXPECT_THROW(proc::run({"printf", "\\377"}, {.output = proc::Output::capture_text}), proc::DecodeError);
    EXPECT_THROW(proc::decode("\xc0\xaf", proc::Decoding::utf8), proc::DecodeError);      // overlong
    EXPECT_THROW(proc::decode("\xed\xa0\x80", proc::Decoding::utf8), proc::DecodeError);  // surrogate
    EXPECT_EQ(proc::decode("\xe2\x9c\x93", proc::Decoding::utf8), "\xe2\x9c\x93");
    auto bytes = proc::run({"printf", "\\377"}, {.output = proc::Output::capture_bytes});
    EXPECT_EQ(bytes.output, "\xff");
}

// Outside values in shell strings must stay one word and run nothing else.
TEST(Process, ShellQuotingKeepsOneWord) {
    for (std::string word : {"plain", "two words", "it's", "a;touch /tmp/k4-cert-pwned", "$(id)", "'", ""}) {
        auto r = proc::run_shell("printf '%s|' " + proc::shell_quote(word), {.output = proc::Output::capture_text});
        EXPECT_EQ(r.output, word + "|") << word;
    }
    EXPECT_EQ(proc::shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
