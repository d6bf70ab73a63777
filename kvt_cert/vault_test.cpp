#include "kvt_cert/vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvt_cert/test_support.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert::vault {
namespace {

namespace fs = std::filesystem;
using kvt_cert::testing::read_file;
using kvt_cert::testing::ScopedEnv;
using kvt_cert::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string VALID_DATA = R"({
    "expiration": 1767225600,
    "issuing_ca": "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----",
    "certificate": "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----",
    "ca_chain": ["-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----"],
    "serial_number": "3a:1f:00",
    "private_key": "-----BEGIN RSA PRIVATE KEY-----\nKEY\n-----END RSA PRIVATE KEY-----",
    "private_key_type": "rsa"
})";

TEST(ParseVaultCert, TakesTheSevenMembersOfData) {
    const auto cert = parse_vault_cert(R"({"request_id": "r1", "lease_id": "", "data": )" + VALID_DATA + "}");
    EXPECT_EQ(cert.expiration, 1767225600);
    EXPECT_EQ(cert.certificate, "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----");
    EXPECT_THAT(cert.ca_chain, ElementsAre("-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----"));
    EXPECT_EQ(cert.serial_number, "3a:1f:00");
    EXPECT_EQ(cert.private_key, "-----BEGIN RSA PRIVATE KEY-----\nKEY\n-----END RSA PRIVATE KEY-----");
    EXPECT_EQ(cert.private_key_type, "rsa");
    EXPECT_EQ(cert.issuing_ca, "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----");
}

TEST(ParseVaultCert, RefusesAnswersThatDoNotHoldExactlyTheRecord) {
    auto with_data = [](const std::string& data) { return R"({"data": )" + data + "}"; };
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Error writing data: permission denied", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {R"({"warnings": null})", "lacks the member \"data\""},
        {with_data("\"text\""), "\"data\" is not an object"},
        {with_data(replace(VALID_DATA, R"("serial_number": "3a:1f:00",)", "")),
         "lacks the member \"serial_number\""},
        {with_data(
             replace(VALID_DATA, R"("private_key_type": "rsa")", R"("private_key_type": "rsa", "extra": 1)")),
         "unexpected member \"extra\""},
        {with_data(replace(VALID_DATA, "1767225600", "\"1767225600\"")),
         "\"data.expiration\" is not an integer"},
        {with_data(replace(VALID_DATA, "1767225600", "17672256.5")), "\"data.expiration\" is not an integer"},
        {with_data(replace(VALID_DATA, R"("ca_chain": [)", R"("ca_chain": [7, )")),
         "\"data.ca_chain\" holds"},
        {with_data(replace(VALID_DATA, R"("private_key_type": "rsa")", R"("private_key_type": null)")),
         "\"data.private_key_type\" is not a text"},
    };
    for (const auto& [answer, message] : cases) {
        try {
            parse_vault_cert(answer);
            ADD_FAILURE() << "accepted: " << answer;
        } catch (const VaultAnswerError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message)) << answer;
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("KEY"))) << "the message shows the private key";
        }
    }
}

// A `vault` stand-in that logs its arguments, keeps what it read on standard input, and answers
// the token request with TOKEN_OUT (status TOKEN_RC) and the issue request with answer.json.
class VaultClientTest : public kvt_cert::testing::FakeProgramsTest {
  protected:
    void SetUp() override {
        FakeProgramsTest::SetUp();
        const std::string d = root().string();
        add_program("vault", "echo \"$*\" >> '" + d + "/vault.log'\n" +
                                 "case \"$1 $2\" in\n"
                                 "  'write -field=token') cat > '" +
                                 d +
                                 "/jwt.in'; printf '%s' \"$TOKEN_OUT\"; "
                                 "exit ${TOKEN_RC:-0} ;;\n"
                                 "  'login -no-print') cat > '" +
                                 d +
                                 "/login.in' ;;\n"
                                 "  'write -format=json') cat '" +
                                 d +
                                 "/answer.json' ;;\n"
                                 "esac");
        write_file(root() / "answer.json", R"({"data": )" + VALID_DATA + "}");
    }
    void TearDown() override {
        while (!env_.empty()) env_.pop_back();  // newest first, so each variable gets its first value back
        load();
        FakeProgramsTest::TearDown();
    }

    void set_env(const std::string& name, const std::optional<std::string>& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    // CI_JOB_JWT and VAULT_JWT as they are at start, then the module load.
    void start_with(const std::optional<std::string>& ci_job_jwt,
                    const std::optional<std::string>& vault_jwt) {
        set_env("CI_JOB_JWT", ci_job_jwt);
        set_env("VAULT_JWT", vault_jwt);
        load();
    }
    std::vector<std::string> vault_calls() const { return logged_lines("vault.log"); }

    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(VaultClientTest, LoginAvailabilityFollowsTheTokensReadAtLoad) {
    struct Case {
        std::optional<std::string> ci, vault;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false}, {"", "", false}, {"ci", std::nullopt, true},
        {std::nullopt, "v", true},           {"", "v", true}, {"ci", "", true},
    };
    for (const auto& c : cases) {
        start_with(c.ci, c.vault);
        EXPECT_EQ(is_gitlab_login_available(), c.expected)
            << c.ci.value_or("<unset>") << "/" << c.vault.value_or("<unset>");
    }
    start_with("ci", std::nullopt);
    set_env("CI_JOB_JWT", std::nullopt);  // later changes of the environment are not seen
    EXPECT_TRUE(is_gitlab_login_available());
}

TEST_F(VaultClientTest, LoginPathAndTokenFollowTheTokenSource) {
    struct Case {
        std::optional<std::string> ci, vault, argument;
        std::string path, token;
    };
    const std::vector<Case> cases = {
        {"ci-token", std::nullopt, std::nullopt, "auth/gitlab-jwt/login", "ci-token"},
        {"ci-token", "", std::nullopt, "auth/gitlab-jwt/login", "ci-token"},
        {"ci-token", "vault-token", std::nullopt, "auth/gitlab-jwt-v2/login", "vault-token"},
        {std::nullopt, "vault-token", std::nullopt, "auth/gitlab-jwt-v2/login", "vault-token"},
        {"ci-token", std::nullopt, "arg-token", "auth/gitlab-jwt-v2/login", "arg-token"},
    };
    set_env("VAULT_ROLE", "ci-role");
    set_env("TOKEN_OUT", "  s.client-token\n");
    for (const auto& c : cases) {
        fs::remove(root() / "vault.log");
        start_with(c.ci, c.vault);
        gitlab_login(c.argument);
        EXPECT_THAT(vault_calls(),
                    ElementsAre("write -field=token " + c.path + " role=ci-role jwt=-", "login -no-print -"));
        EXPECT_EQ(read_file(root() / "jwt.in"), c.token);
        EXPECT_EQ(read_file(root() / "login.in"), "s.client-token");
    }
}

TEST_F(VaultClientTest, RoleArgumentWinsAndEmptyArgumentFallsBackToTheEnvironment) {
    set_env("VAULT_ROLE", "env-role");
    start_with("ci-token", std::nullopt);
    gitlab_login(std::nullopt, "arg-role");
    gitlab_login(std::nullopt, "");
    const auto calls = vault_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_THAT(calls[0], HasSubstr(" role=arg-role "));
    EXPECT_THAT(calls[2], HasSubstr(" role=env-role "));
}

TEST_F(VaultClientTest, MissingSettingsFailBeforeAnyClientCommand) {
    auto expect_config_error = [this](auto&& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no failure for " << message;
        } catch (const ConfigurationError& e) {
            EXPECT_STREQ(e.what(), message.c_str());
        }
        EXPECT_TRUE(vault_calls().empty()) << message;
    };
    set_env("VAULT_ROLE", std::nullopt);
    start_with(std::nullopt, std::nullopt);
    expect_config_error([] { gitlab_login(); }, "VAULT_ROLE not set!");
    set_env("VAULT_ROLE", "");
    expect_config_error([] { gitlab_login(); }, "VAULT_ROLE not set!");
    set_env("VAULT_ROLE", "role");
    start_with("", "");
    expect_config_error([] { gitlab_login(); }, "Neither VAULT_JWT nor CI_JOB_JWT are set!");

    set_env("VAULT_CERT_ROLE", std::nullopt);
    set_env("VAULT_CERT_DOMAIN", std::nullopt);
    expect_config_error([] { issue_cert("host"); }, "VAULT_CERT_ROLE not set");
    set_env("VAULT_CERT_ROLE", "pki-role");
    expect_config_error([] { issue_cert("host"); }, "VAULT_CERT_DOMAIN not set");
}

TEST_F(VaultClientTest, FailedTokenRequestSkipsTheLogin) {
    set_env("VAULT_ROLE", "role");
    set_env("TOKEN_RC", "2");
    start_with("ci-token", std::nullopt);
    EXPECT_THROW(gitlab_login(), kvt_py::process::CalledProcessError);
    EXPECT_EQ(vault_calls().size(), 1u);
}

TEST_F(VaultClientTest, IssueRequestNamesRoleAndCommonName) {
    set_env("VAULT_CERT_ROLE", "ci-workers");
    set_env("VAULT_CERT_DOMAIN", "ci.example.test");
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
    ::testing::internal::CaptureStdout();
    const VaultCert cert = issue_cert("runner-7.lab");
    const std::string out = ::testing::internal::GetCapturedStdout();
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::WARN);

    EXPECT_THAT(
        vault_calls(),
        ElementsAre("write -format=json pki/issue/ci-workers common_name=runner-7.lab.ci.example.test"));
    EXPECT_THAT(
        out,
        HasSubstr("Asking Vault to issue certificate runner-7.lab.ci.example.test with role ci-workers."));
    EXPECT_EQ(cert.private_key_type, "rsa");

    fs::remove(root() / "vault.log");
    issue_cert("h", "given.test", "given-role");
    EXPECT_THAT(vault_calls(),
                ElementsAre("write -format=json pki/issue/given-role common_name=h.given.test"));
}

TEST_F(VaultClientTest, MalformedIssueAnswerFails) {
    set_env("VAULT_CERT_ROLE", "r");
    set_env("VAULT_CERT_DOMAIN", "d");
    write_file(root() / "answer.json", R"({"data": {"certificate": "x"}})");
    EXPECT_THROW(issue_cert("h"), VaultAnswerError);
}

}  // namespace
}  // namespace kvt_cert::vault
