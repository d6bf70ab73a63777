/*
 * Pins down how YAML text turns into PlainData and back. The tests put small documents into files
 * with the fixture's file_with, read them with read_yaml or read_yaml_optional, and compare the
 * result with data built by hand. The two readers part ways on missing files and empty-like
 * values, which the optional one turns into an empty mapping. Data written with write_yaml_into is
 * read again to show that it keeps its kinds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_test_fixture.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

TEST_F(IoUtilTest, ReadYamlOptionalGivesAnEmptyMappingForEmptyLikeValues) {
    EXPECT_EQ(read_yaml_optional(path("missing")), PlainData::object());
    EXPECT_EQ(read_yaml_optional(path("missing/below")), PlainData::object());
    // Null, zero, false, an empty text and an empty list are folded into {} here, though read_yaml
    // gives null for an empty file.
    for (const char* content :
         {"", "# only a comment\n", "[]", "0", "0.0", "false", "{}", "~", "''", "---\n...\n"}) {
        const PlainData value = read_yaml_optional(file_with("f.yaml", content));
        EXPECT_TRUE(value.is_object() && value.empty()) << content << " gave " << value.dump();
    }
    EXPECT_EQ(read_yaml_optional(file_with("f.yaml", "- one\n")), PlainData::array({"one"}));
    EXPECT_EQ(read_yaml_optional(file_with("f.yaml", "text\n")), "text");
    EXPECT_EQ(read_yaml_optional(file_with("f.yaml", "a: 1\n")), (PlainData{{"a", 1}}));
}

TEST_F(IoUtilTest, ReadYamlOptionalFailsWhenTheStatusCannotBeRead) {
    // A name longer than the system takes is neither missing nor readable.
    const fs::path too_long = path(std::string(300, 'n'));
    EXPECT_THROW(read_yaml_optional(too_long), fs::filesystem_error);
    // The text reader answers nullopt for the same path, so the two optional readers differ when
    // the status cannot be read.
    EXPECT_EQ(read_file_optional(too_long), std::nullopt);
}

TEST_F(IoUtilTest, ReadYamlOptionalFailsBelowAnUnsearchableDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
    fs::create_directory(path("locked"));
    file_with("locked/f.yaml", "a: 1\n");
    fs::permissions(path("locked"), fs::perms::none);
    EXPECT_THROW(read_yaml_optional(path("locked/f.yaml")), fs::filesystem_error);
    EXPECT_EQ(read_file_optional(path("locked/f.yaml")), std::nullopt);
}

TEST_F(IoUtilTest, ReadYamlBuildsPlainData) {
    // Plain scalars follow YAML 1.1: 010 is octal and gives 8, 1:30 counts in sixties and gives 1
    // * 60 + 30 = 90, while 1e3 stays text because it has no point. Quotes keep 'yes' a text, and
    // scalar keys become texts.
    const std::vector<std::pair<std::string, PlainData>> cases = {
        {"a: 1\nb: [x, 'y', \"z\"]\n", {{"a", 1}, {"b", {"x", "y", "z"}}}},
        {"yes", true},
        {"Off", false},
        {"'yes'", "yes"},
        {"y", "y"},
        {"0x1F", 31},
        {"010", 8},
        {"0b101", 5},
        {"-1_000", -1000},
        {"1:30", 90},
        {"18446744073709551615", 18446744073709551615ULL},
        {"1.5", 1.5},
        {"-2.", -2.0},
        {"1.0e+3", 1000.0},
        {"1e3", "1e3"},
        {"-.inf", -INFINITY},
        {"2001-12-14", "2001-12-14"},
        {"!!str 1", "1"},
        {"!!float 1", 1.0},
        {"!!int '7'", 7},
        {"1: a\ntrue: b\n~: c\n", {{"1", "a"}, {"true", "b"}, {"null", "c"}}},
        {"a: &x [1]\nb: *x\n", {{"a", {1}}, {"b", {1}}}},
        {"a:\n", {{"a", nullptr}}},
    };
    for (const auto& [content, expected] : cases) {
        EXPECT_EQ(read_yaml(file_with("f.yaml", content)), expected) << content;
    }
    // NaN is unequal to itself, so it cannot stand in the table.
    EXPECT_TRUE(std::isnan(read_yaml(file_with("f.yaml", ".NaN")).get<double>()));
    EXPECT_TRUE(read_yaml(file_with("f.yaml", "")).is_null());

    // Mappings keep the order of the document.
    const PlainData ordered = read_yaml(file_with("f.yaml", "b: 1\na: 2\nc: 3\n"));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(IoUtilTest, ReadYamlRefusesWhatIsNotOnePlainDocument) {
    // Refused in turn are a second document, tags without a plain counterpart, a list as a key, a
    // tag that its text does not fit, and an integer above 18446744073709551615, the largest one
    // in the table above.
    for (const char* content : {"a\n---\nb\n", "!custom x", "!!python/tuple [1]",
                                "!!binary aGk=", "? [1]\n: 2\n", "!!int abc", "99999999999999999999"}) {
        EXPECT_THROW(read_yaml(file_with("f.yaml", content)), std::runtime_error) << content;
    }
    EXPECT_THROW(read_yaml(file_with("f.yaml", "a: [1\n")), std::exception);
    EXPECT_THROW(read_yaml(path("missing")), fs::filesystem_error);
}

TEST_F(IoUtilTest, WrittenYamlReadsBackAsTheSameData) {
    // Written bare, several of these texts would come back as another kind: yes as true, 0x1f as
    // 31, 1:30 as 90.
    const PlainData data = {
        {"texts",
         {"yes", "y", "123", "0x1f", "1.5", "null", "~", "", "1:30", "plain", "ünï", "a: b", "line\nbreak"}},
        {"numbers", {1, -7, 18446744073709551615ULL, 1.0, -0.0, 1e20, 2.5e-8, INFINITY}},
        {"flags", {true, false, nullptr}},
        {"nested", {{"empty list", PlainData::array()}, {"empty map", PlainData::object()}}},
        {"123", "key that looks like a number"},
    };
    write_yaml_into(data, path("out.yaml"));
    EXPECT_EQ(read_yaml(path("out.yaml")), data) << read_file(path("out.yaml"));
    // -0.0 equals 0.0, so the comparison above would miss a lost sign; index 4 is the -0.0.
    EXPECT_TRUE(std::signbit(read_yaml(path("out.yaml"))["numbers"][4].get<double>()));
}

// Scalars of a megabyte are resolved in one pass: no matcher whose recursion grows with the text.
TEST_F(IoUtilTest, MegabyteScalarsResolveToTheirKind) {
    const std::string ones(1 << 20, '1');
    EXPECT_EQ(read_yaml(file_with("f.yaml", "k: " + std::string(1 << 20, 'a') + "\n"))["k"],
              std::string(1 << 20, 'a'));
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1." + std::string(1 << 20, '0') + "\n")), 1.0);
    // Underscores inside a number are skipped, so a 1 with a megabyte of them behind it is still
    // 1.
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1" + std::string(1 << 20, '_') + "\n")), 1);
    EXPECT_EQ(read_yaml(file_with("f.yaml", ones + "x\n")), ones + "x");
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1:" + ones + "\n")), "1:" + ones);
    // Both are integers in form but far beyond 64 bits, so they fail instead of turning into text.
    for (const std::string& number : {ones, "0b" + ones}) {
        EXPECT_THROW(read_yaml(file_with("f.yaml", number + "\n")), std::runtime_error);
    }
    // A text that reads as a number is written quoted, so that it reads back as the same text.
    write_yaml_into(PlainData{{"k", ones}}, path("out.yaml"));
    EXPECT_EQ(read_yaml(path("out.yaml")), (PlainData{{"k", ones}}));
}

}  // namespace
}  // namespace kvt_py::io_util
