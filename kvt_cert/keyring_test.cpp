/*
 * Pins how repository lines, whole sources files and the legacy key are treated, first through the
 * string functions alone, then through the operations that start programs. The later tests work in
 * a fixture's own directories and read back which commands ran from its logs. The sources tests
 * check three results together: the file's bytes, the sudo calls and the temporaries left behind,
 * since a failure must leave the source alone and clean up after itself. The key tests put a
 * scripted apt-key in place and judge by the arguments it logged.
 */
#include "kvt_cert/keyring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <k4_cert_settings.hpp>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/test_support.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"
#include "kvt_py/test_support.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

const std::string HOST(k4_cert_settings::APT_HOST);
const std::string FORMER_1(k4_cert_settings::APT_FORMER_HOST_1);
const std::string FORMER_2(k4_cert_settings::APT_FORMER_HOST_2);
// Spelled out instead of taken from signed_by_setting(), so that a change of the keyring's path
// shows up as a failure here.
const std::string SIGNED = "signed-by=/usr/share/keyrings/deb-k4w-keyring.gpg";

// The host is looked for anywhere in the line, so a commented-out line and "mirror.<host>.cdn"
// match too. After that each "]" receives the setting, even one in a trailing comment; only a line
// without "]" has each "deb " extended instead. A deb-src line contains no "deb " and so comes out
// as it went in, and a line that already holds the exact setting is returned early, which makes a
// second run harmless.
TEST(AdaptSourcesLine, AddsTheKeyringToRepositoryLinesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deb https://" + HOST + "/debian bookworm main\n",
         "deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main\n"},
        {"deb [arch=amd64] https://" + FORMER_1 + "/debian bookworm main\n",
         "deb [arch=amd64 " + SIGNED + "] https://" + FORMER_1 + "/debian bookworm main\n"},
        {"deb [signed-by=/etc/other.gpg] https://" + FORMER_2 + "/ x\n",
         "deb [signed-by=/etc/other.gpg " + SIGNED + "] https://" + FORMER_2 + "/ x\n"},
        {"deb [a=1] https://" + HOST + "/ x # ] note",
         "deb [a=1 " + SIGNED + "] https://" + HOST + "/ x #  " + SIGNED + "] note"},
        {"# deb https://" + HOST + "/debian bookworm main\n",
         "# deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main\n"},
        {"deb https://mirror." + HOST + ".cdn/ x deb y\n",
         "deb [" + SIGNED + "] https://mirror." + HOST + ".cdn/ x deb [" + SIGNED + "] y\n"},
        {"deb-src https://" + HOST + "/debian bookworm main\n",
         "deb-src https://" + HOST + "/debian bookworm main\n"},
        {"deb [" + SIGNED + "] https://" + HOST + "/ x\n", "deb [" + SIGNED + "] https://" + HOST + "/ x\n"},
        {"deb https://deb.debian.org/debian bookworm main\n",
         "deb https://deb.debian.org/debian bookworm main\n"},
        {"deb [arch=amd64] https://deb.debian.org/debian bookworm main",
         "deb [arch=amd64] https://deb.debian.org/debian bookworm main"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(adapt_sources_line(line), expected) << line;
}

// Forty digits give ten groups and nine blanks, 49 characters. Half of that, rounded down, is 24:
// five groups and the four blanks between them, with no trailing blank.
TEST(LegacyKey, FingerprintGroups) {
    const std::string id = "52EB5293A0240B0DC7009A6E7C817BACC8173D7C";
    EXPECT_EQ(key_id_with_spaces(id), "52EB 5293 A024 0B0D C700 9A6E 7C81 7BAC C817 3D7C");
    EXPECT_EQ(legacy_key_search_key(id), "52EB 5293 A024 0B0D C700");
    EXPECT_EQ(apt_keyring_url(), "https://" + HOST + "/deb-k4w-keyring.gpg");
}

class SourcesFileTest : public testing::FakeProgramsTest {
  protected:
    fs::path sources() const { return root() / "sources.list.d"; }

    // Returns what a successful adaptation prints. The report goes through to_user::info, so the
    // level is INFO during the call and WARN afterwards. An exception would skip both the reset
    // and the end of the capture, so tests that expect a failure call adapt_apt_sources_to_new_key
    // directly.
    std::string adapt(const fs::path& file) {
        kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
        ::testing::internal::CaptureStdout();
        adapt_apt_sources_to_new_key(file);
        const std::string out = ::testing::internal::GetCapturedStdout();
        kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::WARN);
        return out;
    }
};

TEST_F(SourcesFileTest, ChangedFileIsReportedShownAndCopiedBytesElsewhereUnchanged) {
    const auto file = sources() / "k4.list";
    // A CRLF line end, an empty line and a non-ASCII character must survive byte for byte; the
    // repository line that follows has no line end, and none may be added.
    const std::string other = "deb https://deb.debian.org/debian bookworm main\r\n\n# \xc3\xa4 comment\n";
    write_file(file, other + "deb https://" + HOST + "/debian bookworm main");
    const std::string out = adapt(file);
    EXPECT_EQ(read_file(file), other + "deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main");
    EXPECT_THAT(out, HasSubstr("Updated " + file.string() + " to reference to the new key:"));
    EXPECT_THAT(out, HasSubstr("> deb [" + SIGNED + "]"));  // diff output, new file second
    // Replaced through a new copy beside it, made with the file's owner and mode, renamed onto it.
    const std::string marked = file.string() + ".__k4_cert_incoming__";
    // The order matters: the copy is complete under the marked name before the rename puts it in
    // place.
    EXPECT_THAT(sudo_calls(),
                ElementsAre(::testing::AllOf(
                                ::testing::StartsWith(
                                    "cp --remove-destination --preserve=mode,ownership -T " + tmp().string()),
                                ::testing::EndsWith("/output.list " + marked)),
                            "mv -T " + marked + " " + file.string()));
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(SourcesFileTest, AdaptedFileIsLeftAloneSilently) {
    const auto file = sources() / "k4.list";
    write_file(file, "deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main\n");
    // Equal output makes cmp return 0, which ends the function before the report, the diff and the
    // replacement.
    EXPECT_EQ(adapt(file), "");
    EXPECT_TRUE(sudo_calls().empty());
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(SourcesFileTest, UnreadableFileFailsAndCleansUp) {
    // The temporary directory and the output are created before the source is opened, so even a
    // missing file has something to clean up.
    EXPECT_THROW(adapt_apt_sources_to_new_key(sources() / "missing.list"), std::system_error);
    // The test runs in the C locale, which decodes as UTF-8. The second file fails only after lines to
    // change have been written out.
    const std::string bad = "deb https://" + HOST + "/ \xff\xfe\n";
    write_file(sources() / "bad.list", bad);
    // The run of empty lines pushes the undecodable line past the first piece read.
    write_file(sources() / "late.list", "deb https://" + HOST + "/ x\n" +
                                            std::string(kvt_py::io_util::LINE_READ_PIECE_SIZE, '\n') + bad);
    for (const char* name : {"bad.list", "late.list"}) {
        try {
            adapt_apt_sources_to_new_key(sources() / name);
            // Without this, a call that throws nothing would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const kvt_py::process::DecodeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + (sources() / name).string() + "'"));
        }
        EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty()) << name;
        EXPECT_TRUE(sudo_calls().empty()) << name;
    }
}

TEST_F(SourcesFileTest, OutputThatCannotBeWrittenFailsAndReplacesNothing) {
    const auto file = sources() / "k4.list";
    // The output piece reaches 65,536 bytes after as many empty lines, so the first append, far
    // over the limit of 4096 bytes, comes while the source is still being read.
    const std::string content =
        std::string(100'000, '\n') + "deb https://" + HOST + "/debian bookworm main\n";
    write_file(file, content);
    try {
        // Set only after the source has been written, and gone again before the handler and the
        // checks below run.
        const testing::FileSizeLimit full(4096);
        adapt_apt_sources_to_new_key(file);
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot write '" + tmp().string()));
        EXPECT_EQ(e.code().value(), EFBIG) << e.what();
    }
    EXPECT_EQ(read_file(file), content);
    EXPECT_TRUE(sudo_calls().empty());
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

// A file of millions of empty lines is adapted with the memory of a line.
TEST_F(SourcesFileTest, ManyLinesAreAdaptedOneByOne) {
#if K4_CERT_ADDRESS_SANITIZER
    GTEST_SKIP() << "each line costs a few allocations, and the address sanitizer holds freed memory back";
#endif
    const auto file = sources() / "k4.list";
    const std::string blank(1'000'000, '\n');
    write_file(file, blank + "deb https://" + HOST + "/debian bookworm main\r\n" + blank);
    // The file has 2,000,001 lines but only about 2 MB. Kept as separate strings of 32 bytes, the
    // lines would take some 64 MB, well over this bound.
    EXPECT_LT(kvt_py::testing::peak_memory_growth([&] { adapt(file); }), 8L << 20);
    EXPECT_EQ(read_file(file),
              blank + "deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main\r\n" + blank);
}

TEST_F(SourcesFileTest, EveryRegularFileOfTheDirectoryCountsOthersAreSkipped) {
    const std::string line = "deb https://" + HOST + "/debian bookworm main\n";
    const std::string adapted = "deb [" + SIGNED + "] https://" + HOST + "/debian bookworm main\n";
    write_file(sources() / ".hidden", line);
    write_file(sources() / "notes.txt.disabled", line);
    write_file(root() / "elsewhere.list", line);
    // Links are followed when the type is checked: the target outside the directory is rewritten,
    // and the link itself must remain a link.
    fs::create_symlink(root() / "elsewhere.list", sources() / "link.list");
    // A directory is not a regular file whatever its name, and the search does not descend into
    // it.
    write_file(sources() / "subdir.list/inner.list", line);
    fs::create_symlink(root() / "nowhere", sources() / "dangling.list");
    // Holds a line that would be changed, so only the skipping by name keeps it as it is.
    write_file(sources() / "k4.list.__k4_cert_incoming__", line);

    ::testing::internal::CaptureStdout();
    adapt_all_apt_sources(sources());
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(read_file(sources() / ".hidden"), adapted);
    EXPECT_EQ(read_file(sources() / "notes.txt.disabled"), adapted);
    EXPECT_EQ(read_file(root() / "elsewhere.list"), adapted);
    EXPECT_TRUE(fs::is_symlink(sources() / "link.list"));
    EXPECT_EQ(read_file(sources() / "subdir.list/inner.list"), line);
    EXPECT_EQ(read_file(sources() / "k4.list.__k4_cert_incoming__"), line);
    // The error code taken by the directory iterator turns a missing directory into an empty one.
    EXPECT_NO_THROW(adapt_all_apt_sources(root() / "no-such-dir"));
}

class LegacyKeyTest : public testing::FakeProgramsTest {
  protected:
    // Installs an apt-key that prints `listing` for "list" and logs the arguments of each call,
    // "del" included. The listing goes through a file, so its line breaks need no quoting in the
    // script.
    void list_prints(const std::string& listing) {
        write_file(root() / "listing", listing);
        add_program("apt-key", "if [ \"$1\" = list ]; then cat '" + (root() / "listing").string() +
                                   "'; echo 'Warning: apt-key is deprecated' >&2; fi\n"
                                   "echo \"$*\" >> '" +
                                   (root() / "apt-key.log").string() + "'");
    }
    std::vector<std::string> apt_key_calls() const { return logged_lines("apt-key.log"); }
};

TEST_F(LegacyKeyTest, DeletedOnlyWhenListedInSpacedGroups) {
    const std::string id(k4_cert_settings::LEGACY_KEY_FINGERPRINT);
    const std::string spaced = key_id_with_spaces(id);
    std::string lower = spaced;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string listing;
        bool deleted;
    };
    // The second case shows that the first five groups are enough; the digits after them are not
    // compared. The search is for exact text, so the id without blanks or in lower case does not
    // count as listed.
    const std::vector<Case> cases = {
        {"pub   rsa4096 2019-01-01 [SC]\n      " + spaced + "\nuid  Repo\n", true},
        {"      " + legacy_key_search_key(id) + "  0000 0000 0000 0000 0000\n", true},
        {"      " + id + "\n", false},
        {"      " + lower + "\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The script appends to its log, so calls of the previous case would otherwise be counted
        // again.
        fs::remove(root() / "apt-key.log");
        list_prints(c.listing);
        ::testing::internal::CaptureStdout();
        remove_legacy_apt_key();
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.deleted) {
            EXPECT_THAT(apt_key_calls(), ElementsAre("list", "del " + id)) << c.listing;
            // The sudo log is not reset between cases, hence only its last entry is compared.
            EXPECT_EQ(sudo_calls().back(), "apt-key del " + id);
            EXPECT_THAT(out, HasSubstr("Removing key " + id + " from the old location."));
            EXPECT_THAT(out, HasSubstr("Success!"));
        } else {
            EXPECT_THAT(apt_key_calls(), ElementsAre("list")) << c.listing;
            EXPECT_EQ(out, "");
        }
    }
}

// The listing runs with its exit status checked, so a broken apt-key is not mistaken for one that
// lists no legacy key.
TEST_F(LegacyKeyTest, FailingListingIsAFailure) {
    add_program("apt-key", "exit 1");
    EXPECT_THROW(remove_legacy_apt_key(), kvt_py::process::CalledProcessError);
}

}  // namespace
}  // namespace kvt_cert
