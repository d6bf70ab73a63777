/*
 * Tests the reading of certificate text dumps and the time parser under it, with real files in a
 * temporary directory. The fixture creates the directory, write() and write_cert() fill it, and
 * read_x509_certificate is called on the resulting paths. That function keeps its last results by
 * path for the whole process, so a test that rewrites a file it has read successfully may get the
 * old content back; the memo tests rely on this, the others use a new name for each successful
 * read. The parser tests need no files.
 */
#include "kvt_cert_lib/kvt_cert_lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <optional>
#include <string>

#include "kvt_py/io_util.hpp"
#include "kvt_py/process.hpp"
#include "kvt_py/test_support.hpp"

namespace kvt_cert_lib {
namespace {

using namespace std::chrono;

// Builds the expected value from calendar fields in the same zoneless type as the library, so no
// local time zone enters the comparison. It does not validate the date; callers pass existing
// ones.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return DateTime{local_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s}};
}

// Imitates the readable dump in front of the encoded block. The labels must keep their exact
// spelling, including the blank before the colon in "Not After :". Tests append lines to the
// result to override values, since later lines win.
std::string dump(std::string_view cn, std::string_view before, std::string_view after) {
    return "Certificate:\n    Data:\n        Version: 3 (0x2)\n        Validity\n"
           "            Not Before: " +
           std::string(before) + "\n            Not After : " + std::string(after) +
           "\n        Subject: CN=" + std::string(cn) +
           "\n-----BEGIN CERTIFICATE-----\nMIIB\n"
           "-----END CERTIFICATE-----\n";
}

class ReadX509CertificateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name in the path separates the tests within one process, where a shared path
        // could bring back a result remembered from another test. The process id separates test
        // runs going on at the same time.
        dir_ = std::filesystem::temp_directory_path() /
               ("kvt_cert_lib_test." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // Binary mode keeps CR LF and NUL bytes as given, and trunc lets a second call replace the
        // content. The temporary stream closes at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    // The dates are fixed and the common name varies, so the name tells which content a read
    // returned.
    std::filesystem::path write_cert(const std::string& name, std::string_view cn) {
        return write(name, dump(cn, "Jan  9 08:05:00 2021 GMT", "Jan  9 08:05:00 2022 GMT"));
    }

    std::filesystem::path dir_;
};

TEST_F(ReadX509CertificateTest, ReadsTheTextDumpAsWritten) {
    // One date ends in GMT and the other in UTC: both zone names are accepted and dropped without
    // changing the time.
    const auto path =
        write("a.crt", dump("host.korvanth.test", "Jan  9 08:05:00 2021 GMT", "Dec 31 23:59:59 2031 UTC"));
    EXPECT_EQ(read_x509_certificate(path),
              (X509Certificate{at(2021, 1, 9, 8, 5, 0), at(2031, 12, 31, 23, 59, 59), "host.korvanth.test"}));
}

TEST_F(ReadX509CertificateTest, LastOccurrenceOfEachLabelWinsIndependently) {
    // A certificate followed by its chain: the chain's values come last. CR LF line ends read as LF.
    const std::string text =
        dump("leaf.korvanth.test", "Jan  1 00:00:00 2020 GMT", "Jan  1 00:00:00 2030 GMT") +
        "Subject: CN=ca.korvanth.test, O=Korvanth\r\n"
        "Not After : Feb  2 02:02:02 2040 GMT\r\n"
        "Subject: O=Korvanth, CN=ignored\r\n"
        "Subject: CN = ignored\r\n"
        "Not After: Mar  3 03:03:03 2041 GMT\r\n";
    const auto cert = read_x509_certificate(write("chain.crt", text));
    EXPECT_EQ(cert.not_valid_before, at(2020, 1, 1, 0, 0, 0));
    EXPECT_EQ(cert.not_valid_after, at(2040, 2, 2, 2, 2, 2));
    EXPECT_EQ(cert.subject_cn, "ca.korvanth.test, O=Korvanth");
}

TEST_F(ReadX509CertificateTest, ValueEndsAtTheLabelsNextOccurrenceOnTheLine) {
    // The second label on the line completes the value, so "junk" is dropped; had it been kept,
    // the time parser would have refused the text. In the same way the subject is "a" and not "a
    // Subject: CN=b".
    const std::string text =
        "Not Before: Jan  9 08:05:00 2021 GMT Not Before: junk\n"
        "Not After : Jan  9 08:05:00 2022 GMT\nSubject: CN=a Subject: CN=b\n";
    const auto cert = read_x509_certificate(write("twice.crt", text));
    EXPECT_EQ(cert.not_valid_before, at(2021, 1, 9, 8, 5, 0));
    EXPECT_EQ(cert.subject_cn, "a");
}

TEST_F(ReadX509CertificateTest, BrokenDumpsFail) {
    const std::string before = "Not Before: Jan  9 08:05:00 2021 GMT\n";
    const std::string after = "Not After : Jan  9 08:05:00 2022 GMT\n";
    const std::string subject = "Subject: CN=host\n";
    struct Case {
        const char* name;
        std::string text;
        // True if the labels have values but one is not a time (TimeFormatError); false if a value
        // is missing or empty after stripping (AssertionError).
        bool format_failure;
    };
    // In the one-line case the start date's value is "Jan  9 08:05:00 2021 GMT Subject: CN=host".
    // The later subject line fills the third value, so the failure comes from the text left over
    // after the zone and not from a missing label.
    const Case cases[] = {
        {"no before", after + subject, false},
        {"no after", before + subject, false},
        {"no subject", before + after, false},
        {"empty file", "", false},
        {"empty before", "Not Before:   \t\n" + after + subject, false},
        {"empty subject", before + after + "Subject: CN=\n", false},
        {"after label without blank", before + "Not After: Jan  9 08:05:00 2022 GMT\n" + subject, false},
        {"subject with other attribute first", before + after + "Subject: O=K, CN=host\n", false},
        // The first label found takes the rest of the line, the subject included.
        {"before and subject on one line",
         "Not Before: Jan  9 08:05:00 2021 GMT Subject: CN=host\n" + after + subject, true},
        {"bad date", "Not Before: Jan 32 08:05:00 2021 GMT\n" + after + subject, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = write("broken" + std::to_string(i++) + ".crt", c.text);
        if (c.format_failure) {
            EXPECT_THROW(read_x509_certificate(path), TimeFormatError) << c.name;
        } else {
            // The case name is streamed into the message, because the loop's line number alone
            // would not tell which text failed.
            EXPECT_THROW(read_x509_certificate(path), AssertionError) << c.name;
        }
    }
}

// Lines of a megabyte are scanned in one pass: no matcher whose recursion grows with the line.
TEST_F(ReadX509CertificateTest, MegabyteLinesGiveTheirValueOrAFormatFailure) {
    const std::string mega(1 << 20, 'a');
    EXPECT_EQ(read_x509_certificate(write_cert("long-cn.crt", mega)).subject_cn, mega);
    // A million blanks count as one separator, just like a single one.
    const std::string long_time = "Jan " + std::string(1 << 20, ' ') + "9 08:05:00 2021 GMT";
    EXPECT_EQ(
        read_x509_certificate(write("long-blanks.crt", dump("cn", long_time, long_time))).not_valid_before,
        at(2021, 1, 9, 8, 5, 0));
    // The three values fail at different fields: the first at the month, the second at the text
    // left over after the zone, the third at the day, where the scanner stops after three digits
    // although two are the limit.
    for (const std::string& value :
         {mega, "Jan 9 08:05:00 2021 GMT" + mega, "Jan " + std::string(1 << 20, '9')}) {
        // One file name can serve all three rounds because a failed read leaves nothing in the
        // memo.
        EXPECT_THROW(
            read_x509_certificate(write("long-time.crt", dump("cn", value, "Jan 9 08:05:00 2021 GMT"))),
            TimeFormatError);
    }
}

// The file is read in pieces, cut after control characters: values, next occurrences and the order of
// the labels hold across them all the same.
TEST_F(ReadX509CertificateTest, LabelsCountAcrossThePiecesOfALine) {
    // Both runs are longer than a read piece and consist of control characters, where the reader
    // may cut. Tabs are white space and disappear when they end a value; NUL bytes are not and
    // must survive inside it.
    const std::string tabs(2 * kvt_py::io_util::LINE_READ_PIECE_SIZE, '\t');
    const std::string nuls(3 * kvt_py::io_util::LINE_READ_PIECE_SIZE, '\0');
    const std::string date = "Feb  2 02:02:02 2040 GMT";
    struct Case {
        const char* name;
        std::string last_lines;
        X509Certificate expected;
    };
    // What the leading dump gives by itself. Each case appends lines and changes at most one of
    // these values.
    const X509Certificate plain{at(2021, 1, 9, 8, 5, 0), at(2022, 1, 9, 8, 5, 0), "cn"};
    // In the case of the label order, the subject comes first in the text, but "Not Before:" comes
    // first in the reader's list. The line therefore sets the start date to 2040 and the subject
    // stays "cn". That line has no line end, so the end of the file must complete it too.
    const Case cases[] = {
        {"value over pieces",
         "Subject: CN=x\x01" + nuls + "y\n",
         {plain.not_valid_before, plain.not_valid_after, "x\x01" + nuls + "y"}},
        {"next occurrence pieces later",
         "Subject: CN=a " + tabs + "Subject: CN=b\n",
         {plain.not_valid_before, plain.not_valid_after, "a"}},
        {"label after a long run of controls",
         nuls + "Not After : " + date + "\n",
         {plain.not_valid_before, at(2040, 2, 2, 2, 2, 2), "cn"}},
        {"first label in order wins pieces later",
         "Subject: CN=s" + tabs + "Not Before: " + date,
         {at(2040, 2, 2, 2, 2, 2), plain.not_valid_after, "cn"}},
        {"long line without a label", nuls + "\n" + tabs, plain},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path =
            write("pieces" + std::to_string(i++) + ".crt",
                  dump("cn", "Jan  9 08:05:00 2021 GMT", "Jan  9 08:05:00 2022 GMT") + c.last_lines);
        EXPECT_EQ(read_x509_certificate(path), c.expected) << c.name;
    }
}

// A certificate followed by millions of empty lines is read with the memory of a line.
TEST_F(ReadX509CertificateTest, ManyLinesAreReadOneByOne) {
    // The last line is the sole source of "last", so the test also proves that reading goes on
    // through all the empty lines.
    const auto path = write("many.crt", dump("many", "Jan  9 08:05:00 2021 GMT", "Jan  9 08:05:00 2022 GMT") +
                                            std::string(1'000'000, '\n') + "Subject: CN=last\r\n");
    std::optional<X509Certificate> read;
    // The limit is 8 MiB. Holding a million separate string objects of 32 bytes, a common size on
    // 64-bit platforms, would take about 30 MiB and exceed it.
    EXPECT_LT(kvt_py::testing::peak_memory_growth([&] { read = read_x509_certificate(path); }), 8L << 20);
    const X509Certificate& certificate = read.value();
    EXPECT_EQ(certificate.subject_cn, "last");
    EXPECT_EQ(certificate.not_valid_after, at(2022, 1, 9, 8, 5, 0));
}

// Of a line without a label nothing is kept: a certificate followed by a long hole of NUL bytes, as a
// sparse file has, costs no memory for it.
TEST_F(ReadX509CertificateTest, LongLineWithoutALabelIsNotKept) {
#if K4_CERT_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer holds freed memory back, so resident memory tells nothing here";
#endif
    const auto path = write_cert("sparse.crt", "sparse");
    // Growing the file to 32 MiB appends zero bytes after the last line end, which makes one long
    // unfinished line. Keeping that line would take four times the limit tested below.
    std::filesystem::resize_file(path, 32 << 20);
    std::optional<X509Certificate> read;
    EXPECT_LT(kvt_py::testing::peak_memory_growth([&] { read = read_x509_certificate(path); }), 8L << 20);
    const X509Certificate& certificate = read.value();
    EXPECT_EQ(certificate.subject_cn, "sparse");
}

TEST_F(ReadX509CertificateTest, PathMustBeARegularFile) {
    EXPECT_THROW(read_x509_certificate(dir_ / "missing.crt"), AssertionError);
    // A directory exists but is not a regular file, so it fails in the same way as a missing path.
    EXPECT_THROW(read_x509_certificate(dir_), AssertionError);
    const auto target = write_cert("target.crt", "linked");
    std::filesystem::create_symlink(target, dir_ / "link.crt");
    // The file type is asked of the link's target, so a link to a regular file is accepted.
    EXPECT_EQ(read_x509_certificate(dir_ / "link.crt").subject_cn, "linked");
}

TEST_F(ReadX509CertificateTest, ContentThatDoesNotDecodeFails) {
    // Invalid in UTF-8, the encoding of the C and UTF-8 locales the tests run in.
    const auto path =
        write("latin1.crt", dump("caf\xe9", "Jan  9 08:05:00 2021 GMT", "Jan  9 08:05:00 2022 GMT"));
    // Written as try and catch because the message is examined as well as the type. ADD_FAILURE
    // reports a read that did not throw.
    try {
        read_x509_certificate(path);
        ADD_FAILURE() << "no failure";
    } catch (const kvt_py::process::DecodeError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + path.string() + "'"));  // reported by its path
    }
}

TEST_F(ReadX509CertificateTest, RepeatedReadsOfOnePathReadTheFileOnce) {
    const auto path = write_cert("once.crt", "first");
    EXPECT_EQ(read_x509_certificate(path).subject_cn, "first");
    // The memo does not look at the file again, so the new content stays unseen while the path is
    // remembered.
    write_cert("once.crt", "second");
    EXPECT_EQ(read_x509_certificate(path).subject_cn, "first");
    EXPECT_EQ(read_x509_certificate(path).subject_cn, "first");
}

TEST_F(ReadX509CertificateTest, MemoDropsTheLeastRecentlyUsedOfThree) {
    const auto a = write_cert("a.crt", "a1");
    const auto b = write_cert("b.crt", "b1");
    const auto c = write_cert("c.crt", "c1");
    const auto d = write_cert("d.crt", "d1");
    // Leaves the memo as c, b, a, with the most recent first.
    for (const auto& p : {a, b, c}) read_x509_certificate(p);
    read_x509_certificate(a);  // a becomes the most recent: b is now the oldest
    // The files change while their old results are remembered: a name ending in 1 then shows an
    // answer from the memo, one ending in 2 a new read.
    write_cert("a.crt", "a2");
    write_cert("b.crt", "b2");
    write_cert("c.crt", "c2");
    read_x509_certificate(d);  // drops b
    // After d was read the memo is d, a, c. Reading a and then c makes it c, a, d, so d is the
    // oldest when b needs a place.
    EXPECT_EQ(read_x509_certificate(a).subject_cn, "a1");
    EXPECT_EQ(read_x509_certificate(c).subject_cn, "c1");
    EXPECT_EQ(read_x509_certificate(b).subject_cn, "b2");  // read again, drops d
    write_cert("d.crt", "d2");
    EXPECT_EQ(read_x509_certificate(d).subject_cn, "d2");
}

TEST_F(ReadX509CertificateTest, FourLocationsInTurnThenTheFirstReadsItAgain) {
    const auto p1 = write_cert("1.crt", "one");
    for (const auto& name : {"2.crt", "3.crt", "4.crt"}) write_cert(name, name);
    read_x509_certificate(p1);
    // Three further paths fill the three places and push out the first, so the last read must
    // return the rewritten content.
    for (const auto& name : {"2.crt", "3.crt", "4.crt"}) read_x509_certificate(dir_ / name);
    write_cert("1.crt", "one again");
    EXPECT_EQ(read_x509_certificate(p1).subject_cn, "one again");
}

TEST_F(ReadX509CertificateTest, FailedReadIsNotRemembered) {
    // The subject is present but both dates are missing, so the read throws before anything is
    // stored. A remembered failure would hide the complete file written next.
    const auto path = write("late.crt", "Subject: CN=nothing else\n");
    EXPECT_THROW(read_x509_certificate(path), AssertionError);
    write_cert("late.crt", "complete");
    EXPECT_EQ(read_x509_certificate(path).subject_cn, "complete");
}

TEST(StrToDatetime, AcceptsTheFormatsVariants) {
    const DateTime expected = at(2021, 1, 9, 8, 5, 0);
    // The variants cover one-digit and two-digit fields, lower case, both zone names, and tabs or
    // several blanks as separators.
    for (const char* text :
         {"Jan  9 08:05:00 2021 GMT", "Jan 9 08:05:00 2021 GMT", "Jan 09 08:05:00 2021 UTC",
          "jan 9 8:5:0 2021 gmt", "Jan\t9  08:05:00\t 2021   UTC"}) {
        EXPECT_EQ(str_to_datetime(text), expected) << text;
    }
    // A leap day in the last second of the day: the upper limits of the time fields are included.
    EXPECT_EQ(str_to_datetime("Feb 29 23:59:59 2024 GMT"), at(2024, 2, 29, 23, 59, 59));
}

TEST(StrToDatetime, TakesTheTimeAsWrittenWhateverTheLocalZone) {
    const char* old = ::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned. A null pointer means
    // that the variable was unset, which the restore below tells apart from an empty value.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Pacific/Auckland", 1);
    ::tzset();
    EXPECT_EQ(str_to_datetime("Jan  9 08:05:00 2021 GMT"), at(2021, 1, 9, 8, 5, 0));
    // Restores the zone for the tests that run later in this process; tzset makes the C library
    // take it up.
    old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
}

TEST(StrToDatetime, RejectsTextsOutsideTheFormat) {
    // Some texts have the right shape and fail on their values: February 29 of 2021 passes the
    // range of 1 to 31 and is refused by the calendar test, and year 0000 has four digits but lies
    // before year 1. The last text has no seconds, so the second colon is missing.
    for (const char* text : {
             "",
             "Jan  9 08:05:00 2021",         // no zone
             "Jan  9 08:05:00 2021 CET",     // not an accepted zone name
             "Jan  9 08:05:00 2021 GMT x",   // text left over
             " Jan  9 08:05:00 2021 GMT",    // leading blank is not in the format
             "January 9 08:05:00 2021 GMT",  // full month name
             "Jan 9 24:00:00 2021 GMT",      // hour out of range
             "Jan 9 08:60:00 2021 GMT",      // minute out of range
             "Jan 9 08:05:00 21 GMT",        // two-digit year
             "Jan 123 08:05:00 2021 GMT",    // three-digit day
             "Feb 29 08:05:00 2021 GMT",     // no such day
             "Jan 0 08:05:00 2021 GMT",
             "Jan 9 08:05:00 0000 GMT",
             "Jan  9 08:05 2021 GMT",
         }) {
        EXPECT_THROW(str_to_datetime(text), TimeFormatError) << "'" << text << "'";
    }
}

TEST(StrToDatetime, FailureNamesTheTextAndTheFormat) {
    try {
        // The scanner takes "Jan" and 9, then finds "202" where an hour of at most two digits
        // should stand. The message still quotes the whole text and not the place of the failure.
        str_to_datetime("Jan 9 2021");
        FAIL();
    } catch (const TimeFormatError& e) {
        EXPECT_STREQ(e.what(), "time data 'Jan 9 2021' does not match format '%b %d %H:%M:%S %Y %Z'");
    }
}

}  // namespace
}  // namespace kvt_cert_lib
