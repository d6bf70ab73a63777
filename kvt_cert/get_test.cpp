/*
 * Checks the strings built for the get commands and the way scp is called. A fake scp logs its
 * arguments and exits with 1, so the tests see the exact command line and the failure path without
 * needing a server.
 */
#include "kvt_cert/get.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <k4_cert_settings.hpp>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/test_support.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {
namespace {

using ::testing::HasSubstr;

TEST(ScpRemoteFile, UserPartOnlyForAGivenUser) {
    const std::string host(k4_cert_settings::SSH_HOST);
    EXPECT_EQ(scp_remote_file(std::nullopt, "devel-1"), host + ":/srv/service/certs/devel-1.tar.gz");
    // An empty user counts as none; otherwise the result would begin with a bare "@".
    EXPECT_EQ(scp_remote_file("", "devel-1"), host + ":/srv/service/certs/devel-1.tar.gz");
    EXPECT_EQ(scp_remote_file("alice", "student-1"),
              "alice@" + host + ":/srv/service/certs/student-1.tar.gz");
}

TEST(TemplateArchiveUrl, NameIsPercentEncoded) {
    EXPECT_EQ(template_archive_url("devel-1"), CERT_UPDATES_AND_TEMPLATES + "devel-1.template.tar.gz");
    // Left as they are, "#" would start a fragment, "?" a query and "/" another path level.
    EXPECT_EQ(template_archive_url("a#b c?/"),
              CERT_UPDATES_AND_TEMPLATES + "a%23b%20c%3F%2F.template.tar.gz");
}

TEST(HostName, IsTheKernelsNodeName) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(host_name(), names.nodename);
}

class GetSshTest : public testing::FakeProgramsTest {};

TEST_F(GetSshTest, UserThatLooksLikeAnOptionStaysPartOfTheRemoteFile) {
    const auto log = root() / "scp.log";
    // One argument per line, so that the blank inside "touch x" cannot be mistaken for a boundary
    // between arguments.
    add_program("scp", "for a in \"$@\"; do echo \"$a\"; done > '" + log.string() + "'\nexit 1");
    EXPECT_THROW(command_get_ssh("-oProxyCommand=touch x", "devel-1"), kvt_py::process::CalledProcessError);
    const std::string args = testing::read_file(log);
    EXPECT_THAT(args, ::testing::StartsWith("-P\n1022\n--\n-oProxyCommand=touch x@"));
}

TEST_F(GetSshTest, FailedCopyInstallsNothingAndRemovesTheTemporaryFile) {
    const auto log = root() / "scp.log";
    add_program("scp", "echo \"$*\" > '" + log.string() + "'\nexit 1");
    EXPECT_THROW(command_get_ssh("alice", "devel-1"), kvt_py::process::CalledProcessError);
    const std::string args = testing::read_file(log);
    // The temporary file's name is not known in advance, so the match ends at the directory that
    // must contain it.
    EXPECT_THAT(args, ::testing::StartsWith("-P 1022 -- alice@" + std::string(k4_cert_settings::SSH_HOST) +
                                            ":/srv/service/certs/devel-1.tar.gz " + tmp().string() + "/"));
    EXPECT_TRUE(sudo_calls().empty());
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kvt_cert
