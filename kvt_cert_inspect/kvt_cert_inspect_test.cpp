/*
 * Exercises the certificate inspection module at three levels: the loaded module with its list of
 * checks, the parsers for version numbers and gpg key listings, and the mode text of files. The
 * module tests work on one module and one reference time that live as long as the process, so they
 * compare with test_time() and not with a fixed date. The parser tests pass plain strings and so
 * need no installed key or package. The mode test builds its own files in a temporary directory
 * and removes them at the end.
 */
#include "kvt_cert_inspect/kvt_cert_inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kvt_plugins/functions.hpp"
#include "kvt_plugins/modules.hpp"
#include "kvt_plugins/names.hpp"

namespace kvt_cert_inspect {
namespace {

using kvt_plugins::value::Date;
using kvt_plugins::value::DateTime;
using testing::ElementsAre;

TEST(CertInspectModule, OffersTheSeventeenChecksInReportOrder) {
    const auto& module = load();
    // A second load and a load by name must both give back the same module object, not a fresh
    // copy.
    EXPECT_EQ(load(), module);
    EXPECT_EQ(kvt_plugins::modules::load("kvt_cert_inspect"), module);
    EXPECT_EQ(kvt_plugins::human_object_name(module), "Cert Inspect");
    std::vector<std::string> names;
    for (const auto& check :
         kvt_plugins::find_functions(*module, kvt_plugins::NameFilter(kvt_plugins::is_public))) {
        names.push_back(kvt_plugins::human_object_name(check));
    }
    // ElementsAre compares text, order and count together, so a check that is added, renamed or
    // moved must change here too.
    EXPECT_THAT(names,
                ElementsAre("Current date and time", "Ca certificate package version",
                            "Installed apt certificate", "Apt certificacte validity start time",
                            "Apt certificate expiry time", "Installed config certificate",
                            "Config certificacte validity start time", "Config certificate expiry time",
                            "Installed vpn certificate", "Vpn certificacte validity start time",
                            "Vpn certificate expiry time", "Installed docker registry certificate",
                            "Docker registry certificate validity start time",
                            "Docker registry certificate expiry time", "Korvanth apt keyring mode",
                            "Current apt gpg key installed", "Gpg key expiry date"));
}

TEST(CertInspectModule, ReferenceTimeIsTakenOnceAtLoad) {
    const auto& module = load();
    // Copied before the later load() so that a changed reference time would show in the last
    // comparison.
    const DateTime reference = test_time();
    EXPECT_LE(reference, DateTime::now());
    const auto checks = kvt_plugins::find_functions(*module, kvt_plugins::NameFilter(kvt_plugins::is_public));
    // Stops the test here if the list is empty, since front() on an empty list is undefined.
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ((*checks.front())(), kvt_plugins::Value(reference));
    load();
    EXPECT_EQ(test_time(), reference);
}

// Reading stops at the first character that is no digit: "20211016~20.04.1" gives 20211016.
TEST(VersionNumber, LeadingDigitsAlone) {
    EXPECT_EQ(version_number("20210119"), 20210119);
    EXPECT_EQ(version_number("20230311+deb12u1"), 20230311);
    EXPECT_EQ(version_number("20211016~20.04.1"), 20211016);
    EXPECT_EQ(version_number("1:20230311"), 1);  // an epoch is what counts
    // Without a digit at the very start there is no number. A leading blank is not skipped, unlike
    // what std::stoi does.
    for (const char* text : {"", "abc", "~1", " 20230311"}) {
        EXPECT_THROW(version_number(text), std::invalid_argument) << text;
    }
    // The digits are well formed but exceed a 64-bit integer, which is told apart from a text
    // without digits.
    EXPECT_THROW(version_number("99999999999999999999999"), std::out_of_range);
}

// What gpg lists for the keyring given with --keyring and the user's default keyring.
constexpr const char* LISTING =
    "/usr/share/keyrings/deb-k4w-keyring.gpg\n"
    "---------------------------------------\n"
    "pub   rsa3072 2024-01-02 [SC] [expires: 2027-01-02]\n"
    "      160002AE5EA2BA73E71D05AD9AD9F519B1985803\n"
    "uid           [ unknown] Korvanth Repository <repo@korvanth.test>\n"
    "sub   rsa3072 2024-01-02 [E] [expires: 2031-05-05]\n"
    "\n"
    "/root/.gnupg/pubring.kbx\n"
    "------------------------\n"
    "pub   ed25519 2020-03-04 [SC] [expired: 2021-03-04]\r\n"
    "      52EB5293A0240B0DC7009A6E7C817BACC8173D7C  \r\n"
    "uid           [ expired] Old <old@korvanth.test>\n"
    "pub   ed25519 2020-03-04 [SC]\n"
    "      AAAABBBBCCCCDDDDEEEEFFFF0000111122223333\n";

// The second fingerprint is followed by two blanks and a CR in LISTING, so this also pins that
// line ends are trimmed. The "uid" lines start in the first column and stay out.
TEST(KeyringListing, FingerprintLinesAreTheIndentedOnes) {
    EXPECT_THAT(fingerprint_lines(LISTING), ElementsAre("160002AE5EA2BA73E71D05AD9AD9F519B1985803",
                                                        "52EB5293A0240B0DC7009A6E7C817BACC8173D7C",
                                                        "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333"));
    EXPECT_THAT(fingerprint_lines(""), ElementsAre());
}

// LISTING offers 2027-01-02 and 2021-03-04 on "pub" lines and the later 2031-05-05 on a "sub"
// line. The third "pub" line has no expiry and does not disturb the result.
TEST(KeyringListing, LatestExpiryOfThePrimaryKeys) {
    // Subkey expiries do not count; expired keys count with their past date.
    EXPECT_EQ(latest_expiry_date(LISTING), (Date{2027, 1, 2}));
    EXPECT_EQ(latest_expiry_date("pub   rsa2048 2019-01-01 [SC] [expired: 2020-06-30]\n"
                                 "pub   rsa2048 2019-01-01 [SC] [expired: 2020-02-29]\n"),
              (Date{2020, 6, 30}));
}

// Only the "pub" at the start of a line and the date with its bracket at the end matter. With two
// dates on one line, the last one counts even if the first were later.
TEST(KeyringListing, ExpiryIsReadFromTheEndOfEachPrimaryKeyLine) {
    const std::string mega(1 << 20, 'x');
    const std::vector<std::pair<std::string, Date>> rows = {
        {"pubexpires: 2027-01-02]", Date{2027, 1, 2}},
        {"pub " + mega + " [expires: 2030-01-31]", Date{2030, 1, 31}},
        {"pub [expires: 2001-01-01] [expired: 2020-06-30]", Date{2020, 6, 30}},
        {mega + "\npub   rsa3072 2024-01-02 [SC] [expires: 2027-01-02]", Date{2027, 1, 2}},
    };
    for (const auto& [listing, date] : rows) {
        // The listing is cut to 60 characters so that a failure does not print a megabyte.
        EXPECT_EQ(latest_expiry_date(listing), date) << listing.substr(0, 60);
    }
}

// Each listing lacks one condition for a usable date. "2027-1-020" has the ten characters of a
// date but its hyphens are misplaced, and the last row's leading blank keeps "pub" from starting
// the line.
TEST(KeyringListing, NoUsableExpiryIsAFailure) {
    for (const char* listing : {
             "",
             "pub   ed25519 2020-03-04 [SC]\n      AAAABBBBCCCCDDDDEEEEFFFF0000111122223333\n",
             "sub   rsa3072 2024-01-02 [E] [expires: 2031-05-05]\n",
             "pub   rsa3072 2024-01-02 [SC] [expires: 2027-01-02] \n",  // not at the line's end
             "pub   rsa3072 2024-01-02 [SC] [expires: 2027-02-30]\n",   // no such day
             "pub   rsa3072 2024-01-02 [SC] [expirex: 2027-01-02]\n",
             "pub   rsa3072 2024-01-02 [SC] [expires: 2027-1-020]\n",
             "pubexpires: 2027-01-0]\n",
             " pub   rsa3072 2024-01-02 [SC] [expires: 2027-01-02]\n",
         }) {
        EXPECT_THROW(latest_expiry_date(listing), std::invalid_argument) << listing;
    }
    // A megabyte of blanks whose mismatch shows only at the final character, the costly case for a
    // matcher that backtracks.
    EXPECT_THROW(latest_expiry_date("pub " + std::string(1 << 20, ' ') + "[expires: 2027-01-02] "),
                 std::invalid_argument);
}

TEST(ModeText, WholeModeWordInOctal) {
    // The process id in the name keeps test runs that overlap from sharing a directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kvt_cert_inspect_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "keyring.gpg";
    // The temporary stream closes at the end of this statement, so the file exists before its
    // permissions are set.
    std::ofstream(file) << "key";
    using std::filesystem::perms;
    std::filesystem::permissions(
        file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    // The file type comes before the permissions: 100000 for a regular file plus 644 in octal.
    EXPECT_EQ(mode_text(file), "100644");
    std::filesystem::permissions(file, perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode_text(file), "100600");
    std::filesystem::create_symlink(file, dir / "link.gpg");
    // The link is followed. Its own type would give a text starting with 120.
    EXPECT_EQ(mode_text(dir / "link.gpg"), "100600");
    std::filesystem::permissions(dir, perms::owner_all | perms::group_read | perms::group_exec);
    // A directory's type is 40000 in octal, so the text has five digits and is not padded to six.
    EXPECT_EQ(mode_text(dir), "40750");
    EXPECT_EQ(mode_text(dir / "missing.gpg"), "MISSING");
    // Only a missing entry is MISSING; a file used as a directory is a failure of the query.
    EXPECT_THROW(mode_text(file / "below"), std::filesystem::filesystem_error);
    std::filesystem::remove(file);
    EXPECT_EQ(mode_text(dir / "link.gpg"), "MISSING");  // a dangling link
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvt_cert_inspect
