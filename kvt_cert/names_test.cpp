#include "kvt_cert/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/test_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = kvt_py::io_util::LINE_READ_PIECE_SIZE;
using kvt_py::testing::peak_memory_growth;

// Gives each test a known suffix and a scratch directory named after the process id, so test
// processes running at the same time do not share files. install() may be called repeatedly in one
// test, since it overwrites the same file.
class NamesTest : public testing::Test {
  protected:
    void SetUp() override {
        kvt_cert::KVT_CERT_SUFFIX = ".korvanth.test";
        dir_ = fs::temp_directory_path() / ("k4-cert-names-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The certificate path is global, so it is cleared before its file is deleted; a later
        // test would otherwise find a path to nothing.
        kvt_cert::PRIMARY_EXISTING_CERT.reset();
        fs::remove_all(dir_);
    }
    // Makes `content` the installed certificate.
    void install(const std::string& content) {
        fs::path cert = dir_ / "config_client.crt";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anything reads the file.
        std::ofstream(cert, std::ios::binary) << content;
        kvt_cert::PRIMARY_EXISTING_CERT = cert;
    }
    fs::path dir_;
};

TEST_F(NamesTest, NameAndCommonNameConversions) {
    using kvt_cert::cn_to_name;
    using kvt_cert::name_to_cn;
    EXPECT_EQ(name_to_cn("devel-1.devel"), "devel-1.devel.korvanth.test");
    EXPECT_EQ(name_to_cn("a.korvanth.test"),
              "a.korvanth.test.korvanth.test");  // the suffix is always appended
    EXPECT_EQ(name_to_cn(std::nullopt), std::nullopt);
    EXPECT_EQ(cn_to_name("devel-1.devel.korvanth.test"), "devel-1.devel");
    EXPECT_EQ(cn_to_name("host.other.test"), "host.other.test");
    // A common name that is just the suffix gives a present but empty name, unlike the absent
    // result for absent input.
    EXPECT_EQ(cn_to_name(".korvanth.test"), "");
    EXPECT_EQ(cn_to_name("korvanth.test"), "korvanth.test");
    EXPECT_EQ(cn_to_name(std::nullopt), std::nullopt);
    EXPECT_EQ(kvt_cert::short_name_of("devel-1.devel.korvanth.test"), "devel-1");
    EXPECT_EQ(kvt_cert::short_name_of("nodots"), "nodots");
}

TEST_F(NamesTest, ProvidedArgumentsAreWholeWordsOnly) {
    kvt_cli::argparser::set_process_arguments(
        {"k4-cert", "-n", "ci-7", "--cn=x.korvanth.test", "-mSSH", "update"});
    EXPECT_TRUE(kvt_cert::is_provided_arg("ci-7"));
    EXPECT_TRUE(kvt_cert::is_provided_arg("update"));
    EXPECT_TRUE(kvt_cert::is_provided_arg("k4-cert"));
    // Part of an argument does not count: this value stands inside "--cn=x.korvanth.test", as
    // "SSH" does inside "-mSSH".
    EXPECT_FALSE(kvt_cert::is_provided_arg("x.korvanth.test"));
    EXPECT_FALSE(kvt_cert::is_provided_arg("SSH"));
    EXPECT_FALSE(kvt_cert::is_provided_arg("Update"));
    EXPECT_FALSE(kvt_cert::is_provided_arg(std::nullopt));
}

TEST_F(NamesTest, ReadCurrentCnFindsTheSubjectLine) {
    struct Row {
        std::string dump;
        std::optional<std::string> cn;
    };
    for (const Row& row : std::vector<Row>{
             {"Certificate:\n        Subject: CN=devel-1.devel.korvanth.test\n",
              "devel-1.devel.korvanth.test"},
             {"Subject: CN=a.korvanth.test   \r\nNot After : x\r", "a.korvanth.test"},
             {"x\rSubject: CN=cr.korvanth.test\rmore", "cr.korvanth.test"},
             {"Subject: CN = a.korvanth.test\n", std::nullopt},
             {"\tSubject: CN=tab.korvanth.test\n", std::nullopt},
             {"Subject: O=Org, CN=a.korvanth.test\n", std::nullopt},
             {"no subject at all\n", std::nullopt},
             // Lines that come in several pieces: a capture with control characters, a line that has
             // stopped being a subject line, one that never was.
             {"Subject: CN=x" + std::string(2 * PIECE, '\x01') + "y\n",
              "x" + std::string(2 * PIECE, '\x01') + "y"},
             {"Subj" + std::string(2 * PIECE, '\x01') + "ect: CN=no\nSubject: CN=yes\n", "yes"},
             {std::string(3 * PIECE, '\0') + "\n  Subject: CN=after.korvanth.test", "after.korvanth.test"},
         }) {
        install(row.dump);
        EXPECT_EQ(kvt_cert::read_current_cn(), row.cn) << row.dump;
    }
}

TEST_F(NamesTest, SubjectLineIsMatchedFromTheLineStart) {
    using kvt_cert::subject_line_cn;
    // Only spaces may precede the label, so a tab after a space is already a mismatch. The rest of
    // the line is taken as it is, later fields and trailing blanks included, and "Subject: CN="
    // alone gives an empty name rather than an absent one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"Subject: CN=a", "a"},
        {"    Subject: CN=a.b, O=Org  ", "a.b, O=Org  "},
        {"Subject: CN=", ""},
        {"", std::nullopt},
        {"     ", std::nullopt},
        {" \tSubject: CN=a", std::nullopt},
        {"Subject:CN=a", std::nullopt},
        {"xSubject: CN=a", std::nullopt},
        {"Subject: CN=a\rb", std::nullopt},
    };
    for (const auto& [line, cn] : rows) {
        const auto found = subject_line_cn(line);
        // The view is turned into a string so that both sides have the same optional type.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, cn) << line;
    }
}

// Lines of any length are scanned in one pass, without recursion that grows with the line.
TEST_F(NamesTest, MegabyteLinesAreReadWithoutCrashing) {
    // 1 << 20 is 1048576 characters. The three certificates put that length into the name, into
    // the blanks before the label as well, and into lines ahead of a short subject line.
    const std::string mega(1 << 20, 'a');
    install("        Subject: CN=" + mega + "\n");
    EXPECT_EQ(kvt_cert::read_current_cn(), mega);
    install(std::string(1 << 20, ' ') + "Subject: CN=" + mega + ".korvanth.test\n");
    EXPECT_EQ(kvt_cert::read_current_cn(), mega + ".korvanth.test");
    install(std::string(1 << 20, ' ') + "\n" + mega + "\nSubject: CN=short.korvanth.test\n");
    EXPECT_EQ(kvt_cert::read_current_cn(), "short.korvanth.test");
}

// A certificate followed by millions of empty lines is read with the memory of a line.
TEST_F(NamesTest, ManyLinesAreReadOneByOne) {
    install("Certificate:\n        Subject: CN=many.korvanth.test\n" + std::string(1'000'000, '\n'));
    std::optional<std::string> cn;
    EXPECT_LT(peak_memory_growth([&] { cn = kvt_cert::read_current_cn(); }), 8L << 20);
    EXPECT_EQ(cn, "many.korvanth.test");
}

// Of a line that cannot be a subject line nothing is kept: a certificate followed by a long hole of
// NUL bytes, as a sparse file has, costs no memory for it.
TEST_F(NamesTest, LongLineThatIsNoSubjectLineIsNotKept) {
#if K4_CERT_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer holds freed memory back, so resident memory tells nothing here";
#endif
    install("Certificate:\n        Subject: CN=sparse.korvanth.test\n");
    fs::resize_file(*kvt_cert::PRIMARY_EXISTING_CERT, 32 << 20);
    std::optional<std::string> cn;
    EXPECT_LT(peak_memory_growth([&] { cn = kvt_cert::read_current_cn(); }), 8L << 20);
    EXPECT_EQ(cn, "sparse.korvanth.test");
}

TEST_F(NamesTest, TwoSubjectLinesAreAnAmbiguousCertificate) {
    install("Subject: CN=one.korvanth.test  \n  Subject: CN=two.korvanth.test\n");
    try {
        kvt_cert::read_current_cn();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The first name keeps its two trailing blanks because the message is built before any
        // stripping; the blanks before the second label were never part of the name.
        EXPECT_EQ(std::string(e.what()), "Could not find a unique common name in '" +
                                             (dir_ / "config_client.crt").string() +
                                             "'. Instead found 2: one.korvanth.test  , two.korvanth.test.");
    }
}

TEST_F(NamesTest, CertificateThatCannotBeReadIsReportedByItsPath) {
    install("Subject: CN=gone.korvanth.test\n");
    // The file has to go first, since a directory cannot be created where a file stands. The
    // global still holds the path.
    fs::remove(*kvt_cert::PRIMARY_EXISTING_CERT);
    fs::create_directory(*kvt_cert::PRIMARY_EXISTING_CERT);  // readable for access(), not as a file
    try {
        kvt_cert::read_current_cn();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not read '" + (dir_ / "config_client.crt").string() + "'");
    }
}

TEST_F(NamesTest, CertificateThatIsNotTextIsReportedByItsPath) {
    // Byte 0xE9 opens a three-byte UTF-8 sequence, but a "." follows it, so the content is not
    // valid UTF-8.
    install("Subject: CN=caf\xe9.korvanth.test\n");
    try {
        kvt_cert::read_current_cn();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("'" + (dir_ / "config_client.crt").string() + "'"));
    }
}

TEST_F(NamesTest, NoInstalledCertificateGivesAbsentWithoutAnyCommand) {
    // With no path set, read_current_cn returns before the access check, so sudo is never reached.
    kvt_cert::PRIMARY_EXISTING_CERT.reset();
    EXPECT_EQ(kvt_cert::read_current_cn(), std::nullopt);
}

}  // namespace
