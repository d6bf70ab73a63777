/*
 * Exercises the package and service queries and the command runners by starting real child
 * processes instead of mocking the calls. The fixture's tests write shell scripts into a private
 * directory, call a query, then compare its answer with what the script printed or returned, or
 * read back the arguments it received. Scripts must be in place before the query runs, since they
 * are found through PATH, which the whole process shares. The later tests use no fixture: they run
 * ordinary system programs to pin down output capture, environment handling and exit statuses.
 */
#include "kvt_inspect/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "kvt_py/process.hpp"

namespace kvt_inspect::tools {
namespace {

using testing::ElementsAre;
// A one-word argument vector must be spelt out: a braced single text could also be a ShellCommand.
using Argv = std::vector<std::string>;

// Puts stand-ins for the package and service programs first on PATH. Each records its arguments,
// one per NUL-terminated entry, in "<name>.args" and then runs the body given for it.
class MachineQueriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time out of
        // each other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("kvt_inspect_tools_test." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "bin");
        const char* path = ::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }

    void fake(const std::string& name, const std::string& body) {
        const auto path = dir_ / "bin" / name;
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before anything executes it. Each run truncates the ".args" file, so only the
        // latest call can be read back.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << (dir_ / (name + ".args")).string()
                            << "'\n"
                            << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Splitting at NUL keeps blanks, quotes and newlines inside an argument intact. A program that
    // never ran gives an empty list, but one run without arguments gives a single empty entry,
    // because printf applies its format once even then.
    std::vector<std::string> args_of(const std::string& name) {
        std::ifstream in(dir_ / (name + ".args"), std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        return args;
    }
    std::filesystem::path marker() const { return dir_ / "ran"; }
    // A name that would run a command, if the shell interpreted it, and holds every kind of quote.
    std::string hostile_name() const {
        return "a b'c\"d; touch " + marker().string() + " $(touch " + marker().string() + ")`x`";
    }

    std::filesystem::path dir_;
    std::string saved_path_;
};

TEST_F(MachineQueriesTest, InsertedNamesReachTheProgramAsOneArgumentAndRunNothingElse) {
    fake("dpkg", "exit 0");
    fake("dpkg-query", "printf 1.0");
    fake("systemctl", "exit 0");
    fake("apt-cache", "exit 0");
    const std::string name = hostile_name();

    EXPECT_EQ(get_installed_version(name), "1.0");
    EXPECT_THAT(args_of("dpkg"), ElementsAre("-l", name));
    // "${Version}" has to arrive literally; a shell that expanded it would pass on an empty text.
    EXPECT_THAT(args_of("dpkg-query"), ElementsAre("-f", "${Version}", "-W", name));

    EXPECT_TRUE(is_service_running(name));
    EXPECT_THAT(args_of("systemctl"), ElementsAre("is-active", "--quiet", name));

    available_packages(name);
    EXPECT_THAT(args_of("apt-cache"), ElementsAre("search", name));

    // grep itself is real here: the pattern must arrive whole, so nothing matches.
    fake("dpkg", "echo 'ii  pkg 1 amd64 x'");
    // Empty output comes back as one empty string, not as an empty list.
    EXPECT_THAT(installed_packages(name), ElementsAre(""));

    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(MachineQueriesTest, InstalledVersionIsWhatTheQueryPrints) {
    // The listing and the noise must both be swallowed: the captures below work on the file
    // descriptors, so they would also see what a child process writes.
    fake("dpkg", "echo listing; echo noise >&2");
    fake("dpkg-query", "printf '20230311+deb12u1'");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string version = get_installed_version("ca-certificates");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(version, "20230311+deb12u1");
}

TEST_F(MachineQueriesTest, UnknownPackageIsNotInstalled) {
    struct Case {
        const char* dpkg;
        const char* dpkg_query;
        const char* shown;  // the existence test keeps dpkg quiet; a complaint of dpkg-query is shown
    };
    // In the first case dpkg fails, so the "1" that dpkg-query would print must not pass for a
    // version. In the second dpkg succeeds and the failure of dpkg-query alone decides.
    for (const Case& c : {Case{"echo 'dpkg: no packages found' >&2; exit 1", "printf 1", ""},
                          Case{"exit 0", "echo 'dpkg-query: no packages found' >&2; exit 1",
                               "dpkg-query: no packages found\n"}}) {
        fake("dpkg", c.dpkg);
        fake("dpkg-query", c.dpkg_query);
        testing::internal::CaptureStderr();
        try {
            get_installed_version("no-such-package");
            ADD_FAILURE() << "no failure for " << c.dpkg << " / " << c.dpkg_query;
        } catch (const NotInstalledException& e) {
            EXPECT_EQ(e.package_name, "no-such-package");
            EXPECT_STREQ(e.what(), "");
            EXPECT_EQ(e.printable_form(), "Package no-such-package is not installed.");
        }
        // Fetching the text also ends the capture, which must happen before the next round starts
        // a new one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown);
    }
}

TEST_F(MachineQueriesTest, VersionQueryOutputThatIsNotUtf8IsNoNotInstalled) {
    fake("dpkg", "exit 0");
    // Octal 377 is the byte 0xFF, which occurs in no valid UTF-8 text. The raw string leaves the
    // backslash for the shell's printf.
    fake("dpkg-query", R"(printf '\377')");
    EXPECT_THROW(get_installed_version("x"), kvt_py::process::DecodeError);
}

TEST_F(MachineQueriesTest, PackageSearchesSplitTheOutputIntoNames) {
    // The hyphen inside "foo-tools" must not end the name, and the blank last line must not add an
    // entry.
    fake("apt-cache", "printf 'libfoo1 - a library\\nfoo-tools - tools\\n\\n'");
    EXPECT_THAT(available_packages("foo"), ElementsAre("libfoo1", "foo-tools"));
    fake("apt-cache", "exit 0");
    EXPECT_THAT(available_packages("nothing"), ElementsAre(""));

    fake("dpkg",
         "printf '%s\\n' 'Desired=Unknown/Install' '||/ Name Version Architecture Description' "
         "'ii  foo       1.0-1   amd64  the foo' 'rc  foo-old   0.9     amd64  removed foo' "
         "'ii  bar       2:3.4   amd64  works with foo' 'ii  baz       5       amd64  unrelated'");
    // The pattern is matched against the whole line, so "bar" is found through its description.
    // "foo-old" matches too but is dropped for its "rc" state.
    EXPECT_THAT(installed_packages("foo"), ElementsAre("foo @ 1.0-1", "bar @ 2:3.4"));
    EXPECT_THAT(installed_packages("^ii  ba[rz] "), ElementsAre("bar @ 2:3.4", "baz @ 5"));
    EXPECT_THAT(installed_packages("nothing"), ElementsAre(""));
}

TEST_F(MachineQueriesTest, ServiceQueryAnswersFromTheStatusAlone) {
    fake("systemctl", "exit 3");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(is_service_running("stopped"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fake("systemctl", "exit 0");
    EXPECT_TRUE(is_service_running("running"));
    // Without systemctl the shell's own status 127 is just another no.
    ::setenv("PATH", "/nonexistent", 1);
    // Keeps the shell's complaint about the missing program out of the test output; its wording is
    // not checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(is_service_running("any"));
    testing::internal::GetCapturedStderr();
}

TEST(CommandOutput, CapturesOnlyStandardOutputAsStrictUtf8) {
    testing::internal::CaptureStderr();
    // Neither the "\r\n" nor the final newline is altered or trimmed, and standard error still
    // reaches the caller's own.
    EXPECT_EQ(command_output({"sh", "-c", "printf 'a\\r\\nb\\n'; echo oops >&2"}), "a\r\nb\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops\n");
    // The three octal escapes are the bytes E2 9C 93, one multi-byte character that must survive
    // decoding.
    EXPECT_EQ(command_output(ShellCommand{"printf '\\342\\234\\223'"}), "\xe2\x9c\x93");
    EXPECT_THROW(command_output({"printf", "\\377"}), kvt_py::process::DecodeError);
}

TEST(CommandOutput, NonZeroStatusIsAFailure) {
    try {
        // Output printed before the failure does not turn it into a result: status 4 still throws.
        command_output(ShellCommand{"echo partial; exit 4"});
        ADD_FAILURE() << "no failure";
    } catch (const kvt_py::process::CalledProcessError& e) {
        EXPECT_EQ(e.returncode(), 4);
    }
}

TEST(CommandOutput, EnvironmentReplacesTheInheritedOne) {
    // The exact match shows that nothing is inherited or added. Running env by its full path needs
    // no PATH, and no shell is involved that could set variables of its own.
    EXPECT_EQ(command_output(Argv{"/usr/bin/env"}, Environment{{"ONLY", "this"}}), "ONLY=this\n");
    ::setenv("K4_CERT_TOOLS_TEST", "inherited", 1);
    EXPECT_THAT(command_output(Argv{"/usr/bin/env"}), testing::HasSubstr("K4_CERT_TOOLS_TEST=inherited\n"));
    // An empty environment differs from an absent one: the variable is still set in this process,
    // yet the child sees none, hence "[]".
    EXPECT_EQ(command_output(ShellCommand{"echo \"[$K4_CERT_TOOLS_TEST]\""}, Environment{}), "[]\n");
    ::unsetenv("K4_CERT_TOOLS_TEST");
}

TEST(Call, ReturnsEveryStatusAndFailsOnlyWhenNothingStarts) {
    EXPECT_EQ(call(ShellCommand{"exit 3"}), 3);
    EXPECT_EQ(call(Argv{"true"}), 0);
    EXPECT_EQ(call(Argv{"false"}), 1);
    // The shell kills itself, so there is no ordinary exit status; the test only requires that the
    // result is not mistaken for success.
    EXPECT_NE(call(ShellCommand{"kill -9 $$"}), 0);
    EXPECT_THROW(call(Argv{"k4-cert-no-such-program"}), kvt_py::process::StartError);
}

}  // namespace
}  // namespace kvt_inspect::tools
