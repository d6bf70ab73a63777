/*
 * Tests the file helpers against a real file system: reading and writing text, line splitting,
 * YAML and JSON, digests, directory creation and the scope over the working directory. The fixture
 * gives each test its own directory, so names such as "f.yaml" can be reused freely. Many cases
 * follow one path, from bytes written by file_with through the function under test to a comparison
 * with a table. Several error cases also look at what is left behind, such as an emptied file or
 * the current directory.
 */
#include "kvt_py/io_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <list>
#include <set>
#include <stdexcept>

#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test; the working directory and HOME are restored afterwards.
class IoUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "io_util_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        // Links in the temporary path are resolved, because fs::current_path() gives the resolved
        // form and is compared with dir_.
        dir_ = fs::canonical(templ);
        cwd_ = fs::current_path();
        // Stays empty when HOME is unset, which TearDown answers by unsetting it again.
        if (const char* home = std::getenv("HOME")) home_ = home;
    }
    void TearDown() override {
        fs::current_path(cwd_);
        if (home_) {
            ::setenv("HOME", home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ignored;
        // A test may have taken all permissions from "locked"; without them remove_all could not
        // go into it. In other tests the entry is absent and the error is ignored.
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path file_with(const std::string& name, const std::string& bytes) const {
        // Binary mode, so the bytes reach the file unencoded, whatever the locale.
        write_into(bytes, path(name), "wb");
        return path(name);
    }

    fs::path dir_;
    fs::path cwd_;
    std::optional<std::string> home_;
};

using Lines = std::vector<std::string>;

TEST_F(IoUtilTest, ReadFileLinesSplitsAtEveryLineBoundary) {
    // An end closes a line and opens none: "word\n" is one line, "\n" one empty line and "" none.
    // The CR LF pair in "a\r\n\r\n" counts once, giving "a" and an empty line. U+0085, U+2028 and
    // U+2029 are two or three bytes in UTF-8 and end a line as a whole.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"word\n", {"word"}},
        {"word\n\nsecond", {"word", "", "second"}},
        {"\n", {""}},
        {"a\r\nb\rc\r", {"a", "b", "c"}},
        {"a\r\n\r\n", {"a", ""}},
        {"  blanks stay \t\n", {"  blanks stay \t"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\x1c" "b\x1d" "c\x1e", {"a", "b", "c"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        // Characters next to the boundaries are no boundaries.
        {"a\u00a0b\u2027c\x1f" "d", {"a\u00a0b\u2027c\x1f" "d"}},
    };
    for (const auto& [content, lines] : cases) {
        EXPECT_EQ(read_file_lines_optional(file_with("f", content)), std::optional<Lines>(lines))
            << ::testing::PrintToString(content);
    }
}

TEST_F(IoUtilTest, OptionalReadsTakeUnreadablePathsAsMissing) {
    fs::create_symlink(path("nowhere"), path("dangling"));
    for (const auto& name : {"missing", "dangling", "missing/below"}) {
        EXPECT_EQ(read_file_optional(path(name)), std::nullopt) << name;
        EXPECT_EQ(read_file_lines_optional(path(name)), std::nullopt) << name;
    }
    file_with("target", "x\n");
    fs::create_symlink(path("target"), path("link"));
    EXPECT_EQ(read_file_optional(path("link")), "x\n");

    fs::create_directory(path("dir"));
    // A directory exists, so it gets past the check for absence and fails as an open or read
    // error.
    EXPECT_THROW(read_file_optional(path("dir")), fs::filesystem_error);
    EXPECT_THROW(read_file_lines_optional(path("dir")), fs::filesystem_error);
    EXPECT_THROW(read_file(path("missing")), fs::filesystem_error);
}

TEST_F(IoUtilTest, TextModesTranslateNewlinesAndDecodeStrictly) {
    const fs::path crlf = file_with("crlf", "a\r\nb\r");
    EXPECT_EQ(read_file(crlf), "a\nb\n");
    EXPECT_EQ(read_file(crlf, "rb"), "a\r\nb\r");

    // A file that is not text is reported by its path.
    const fs::path bad = file_with("bad", "ok \xff\n");
    // The bad byte follows 'o', 'k' and a blank, hence position 3 counted from 0.
    const std::string failure = "'utf-8' codec can't decode '" + bad.string() + "': invalid byte sequence at position 3";
    for (const auto& read : std::vector<std::function<void()>>{[&] { read_file(bad); },
                                                                [&] { read_file_lines_optional(bad); },
                                                                [&] { read_yaml(bad); }}) {
        try {
            read();
            ADD_FAILURE() << "no failure";
        } catch (const process::DecodeError& e) {
            EXPECT_EQ(e.what(), failure);
        }
    }
    EXPECT_EQ(read_file(bad, "rb"), "ok \xff\n");
}

TEST_F(IoUtilTest, WriteIntoHonoursTheMode) {
    const fs::path file = path("out");
    write_into("first", file);
    write_into(" more", file, "a");
    EXPECT_EQ(read_file(file), "first more");
    write_into("new", file);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_THROW(write_into("x", file, "x"), fs::filesystem_error);
    write_into("only", path("fresh"), "x");
    EXPECT_EQ(read_file(path("fresh")), "only");

    write_into(std::string("\r\n\0\xff", 4), file, "wb");
    EXPECT_EQ(read_file(file, "rb"), std::string("\r\n\0\xff", 4));

    // Each breaks one rule: one kind is required, at most one +, at most one of b and t, and no
    // other letters.
    for (const char* mode : {"", "rw", "b", "wbb", "w++", "wq", "rbt"}) {
        EXPECT_THROW(write_into("x", file, mode), std::invalid_argument) << mode;
    }
}

TEST_F(IoUtilTest, WriteFailureLeavesTheOpenedFile) {
    const fs::path file = file_with("out", "old content");
    EXPECT_THROW(write_into("bad \xff", file), process::DecodeError);
    EXPECT_EQ(read_file(file, "rb"), "");
    // dump() refuses text that is not UTF-8; the file stays, since it was opened first.
    EXPECT_THROW(write_json_into(PlainData{{"k", "bad \xff"}}, file), nlohmann::json::exception);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(IoUtilTest, ReadYamlOptionalGivesAnEmptyMappingForEmptyLikeValues) {
    EXPECT_EQ(read_yaml_optional(path("missing")), PlainData::object());
    EXPECT_EQ(read_yaml_optional(path("missing/below")), PlainData::object());
    // Null, false, zero and empty values all become {}; below, a sequence with an element or a
    // nonempty text comes back as it is.
    for (const char* content : {"", "# only a comment\n", "[]", "0", "0.0", "false", "{}", "~", "''", "---\n...\n"}) {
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
    // The name has 300 bytes, more than the 255 common file systems allow, so stat fails with
    // something other than absence. read_yaml_optional passes that on, while read_file_optional
    // takes a failed stat of any kind as absent.
    EXPECT_THROW(read_yaml_optional(too_long), fs::filesystem_error);
    EXPECT_EQ(read_file_optional(too_long), std::nullopt);
}

TEST_F(IoUtilTest, ReadYamlOptionalFailsBelowAnUnsearchableDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
    fs::create_directory(path("locked"));
    file_with("locked/f.yaml", "a: 1\n");
    // Without search permission on the directory the status of the file inside cannot be read,
    // though the file exists. TearDown gives the permissions back.
    fs::permissions(path("locked"), fs::perms::none);
    EXPECT_THROW(read_yaml_optional(path("locked/f.yaml")), fs::filesystem_error);
    EXPECT_EQ(read_file_optional(path("locked/f.yaml")), std::nullopt);
}

TEST_F(IoUtilTest, ReadYamlBuildsPlainData) {
    // Plain scalars resolve much as in YAML 1.1: "yes" is true, "010" is octal 8, "0b101" is 5,
    // underscores are skipped and "1:30" is base 60, 1 * 60 + 30 = 90. "1e3" stays text because
    // that form of float wants a dot. Quotes or !!str keep a scalar as text, and a tag such as
    // !!float sets the type. Keys become text, so the key ~ reads as "null". 18446744073709551615
    // is 2^64 - 1, the largest unsigned 64-bit value.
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
    // NaN is unequal to itself, so the table's comparison could not check it.
    EXPECT_TRUE(std::isnan(read_yaml(file_with("f.yaml", ".NaN")).get<double>()));
    EXPECT_TRUE(read_yaml(file_with("f.yaml", "")).is_null());

    // Mappings keep the order of the document.
    const PlainData ordered = read_yaml(file_with("f.yaml", "b: 1\na: 2\nc: 3\n"));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    // The keys are out of alphabetical order, so a sorting map would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(IoUtilTest, ReadYamlRefusesWhatIsNotOnePlainDocument) {
    // In turn: two documents, three tags that are not taken, a sequence as key, a text tagged as
    // integer, and an integer above 2^64 - 1.
    for (const char* content : {"a\n---\nb\n", "!custom x", "!!python/tuple [1]", "!!binary aGk=", "? [1]\n: 2\n",
                                "!!int abc", "99999999999999999999"}) {
        EXPECT_THROW(read_yaml(file_with("f.yaml", content)), std::runtime_error) << content;
    }
    EXPECT_THROW(read_yaml(file_with("f.yaml", "a: [1\n")), std::exception);
    EXPECT_THROW(read_yaml(path("missing")), fs::filesystem_error);
}

TEST_F(IoUtilTest, WrittenYamlReadsBackAsTheSameData) {
    // Texts such as "yes", "123" or "1:30" would read back as another type if written without
    // quotes. 1e20 is above the integer range, so written as plain digits it would be refused.
    const PlainData data = {
        {"texts", {"yes", "y", "123", "0x1f", "1.5", "null", "~", "", "1:30", "plain", "ünï", "a: b", "line\nbreak"}},
        {"numbers", {1, -7, 18446744073709551615ULL, 1.0, -0.0, 1e20, 2.5e-8, INFINITY}},
        {"flags", {true, false, nullptr}},
        {"nested", {{"empty list", PlainData::array()}, {"empty map", PlainData::object()}}},
        {"123", "key that looks like a number"},
    };
    write_yaml_into(data, path("out.yaml"));
    EXPECT_EQ(read_yaml(path("out.yaml")), data) << read_file(path("out.yaml"));
    // -0.0 equals 0.0, so the comparison above cannot see a lost sign.
    EXPECT_TRUE(std::signbit(read_yaml(path("out.yaml"))["numbers"][4].get<double>()));
}

// Scalars of a megabyte are resolved in one pass: no matcher whose recursion grows with the text.
TEST_F(IoUtilTest, MegabyteScalarsResolveToTheirKind) {
    const std::string ones(1 << 20, '1');
    EXPECT_EQ(read_yaml(file_with("f.yaml", "k: " + std::string(1 << 20, 'a') + "\n"))["k"], std::string(1 << 20, 'a'));
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1." + std::string(1 << 20, '0') + "\n")), 1.0);
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1" + std::string(1 << 20, '_') + "\n")), 1);
    // One letter at the very end makes the whole run of digits a text, so the matcher has to read
    // it all before it decides.
    EXPECT_EQ(read_yaml(file_with("f.yaml", ones + "x\n")), ones + "x");
    // Stays text: the part after the colon is no base 60 digit, which ends at 59.
    EXPECT_EQ(read_yaml(file_with("f.yaml", "1:" + ones + "\n")), "1:" + ones);
    // Both read as integers and are far too large for 64 bits, so they are refused rather than cut
    // or turned into text.
    for (const std::string& number : {ones, "0b" + ones}) {
        EXPECT_THROW(read_yaml(file_with("f.yaml", number + "\n")), std::runtime_error);
    }
    // A text that reads as a number is written quoted, so that it reads back as the same text.
    write_yaml_into(PlainData{{"k", ones}}, path("out.yaml"));
    EXPECT_EQ(read_yaml(path("out.yaml")), (PlainData{{"k", ones}}));
}

TEST_F(IoUtilTest, WriteJsonIntoWritesOneCompactText) {
    write_json_into(PlainData{{"b", {1, "ü"}}, {"a", nullptr}}, path("out.json"));
    EXPECT_EQ(read_file(path("out.json")), "{\"b\":[1,\"ü\"],\"a\":null}");
    write_json_into(nlohmann::json{{"x", 1}}, path("out.json"));
    EXPECT_EQ(read_file(path("out.json")), "{\"x\":1}");
}

// Records the size of every update, to show how a file is fed to the hash.
class RecordingHash : public HashState {
public:
    explicit RecordingHash(std::vector<std::size_t>& sizes) : sizes_(sizes), inner_(md5()()) {}
    void update(std::string_view bytes) override {
        sizes_.push_back(bytes.size());
        inner_->update(bytes);
    }
    std::string hexdigest() override { return inner_->hexdigest(); }

private:
    std::vector<std::size_t>& sizes_;
    std::unique_ptr<HashState> inner_;
};

TEST_F(IoUtilTest, HashOfFileFeedsPiecesOfAtMost4096Bytes) {
    // A file of 4097 bytes gives one full piece and one of 1; 3 * 4096 + 10 gives three full ones
    // and 10. At exactly 4096 the empty read at the end must not cause an update.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
        {0, {}}, {4095, {4095}}, {4096, {4096}}, {4097, {4096, 1}}, {3 * 4096 + 10, {4096, 4096, 4096, 10}}};
    for (const auto& [size, pieces] : cases) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
        const fs::path file = file_with("data", content);
        std::vector<std::size_t> sizes;
        const std::string digest =
            hash_of_file(file, [&sizes] { return std::make_unique<RecordingHash>(sizes); });
        EXPECT_EQ(sizes, pieces) << size;
        auto whole = md5()();
        whole->update(content);
        EXPECT_EQ(digest, whole->hexdigest()) << size;
        // Without a factory the default must be MD5 as well.
        EXPECT_EQ(hash_of_file(file), digest) << size;
    }
}

TEST_F(IoUtilTest, HashOfFileGivesLowerCaseHex) {
    EXPECT_EQ(hash_of_file(file_with("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hash_of_file(file_with("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash_of_file(path("abc"), evp_hash("sha256")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(evp_hash("no-such-digest"), std::invalid_argument);
    EXPECT_THROW(hash_of_file(path("missing")), fs::filesystem_error);
}

TEST_F(IoUtilTest, CreateMissingDirMakesEveryLevel) {
    create_missing_dir(path("a/b/c"));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    create_missing_dir(path("a/b/c"));
    // With the trailing slash the parent is the directory itself; it is made as a parent, and the
    // EEXIST of the last mkdir is accepted.
    create_missing_dir(path("a/b/d/"));
    EXPECT_TRUE(fs::is_directory(path("a/b/d")));
    fs::create_directory_symlink(path("a"), path("link"));
    create_missing_dir(path("link"));

    file_with("file", "");
    EXPECT_THROW(create_missing_dir(path("file")), fs::filesystem_error);
    EXPECT_THROW(create_missing_dir(path("file/below")), fs::filesystem_error);
    EXPECT_THROW(create_missing_dir(path("file/below/deeper")), fs::filesystem_error);
    fs::create_symlink(path("nowhere"), path("dangling"));
    EXPECT_THROW(create_missing_dir(path("dangling")), fs::filesystem_error);
}

template <class T>
concept taken_by_create_missing_dirs = requires(const T& paths) { create_missing_dirs(paths); };
// A path object is a sequence of its parts, yet it is taken only inside a sequence.
static_assert(!taken_by_create_missing_dirs<fs::path>);
// Ints are no path-likes, and the overloads have to say so in their signature for the concept to
// see it.
static_assert(!taken_by_create_missing_dirs<std::vector<int>>);
static_assert(taken_by_create_missing_dirs<std::list<std::string>>);

TEST_F(IoUtilTest, CreateMissingDirsWarnsOnlyForTheTextForm) {
    namespace logging = kvt_cli::to_user::logging;
    // The fixture does not restore logging, so the test resets the root at its start and end.
    logging::reset_root();
    kvt_cli::to_user::configure_logger();
    logging::set_root_level(kvt_cli::to_user::LogLevel::warning);

    // Every sequence of path-likes, without a warning.
    ::testing::internal::CaptureStderr();
    create_missing_dirs(std::vector<fs::path>{});
    create_missing_dirs(std::vector<fs::path>{path("x"), path("y/z")});
    create_missing_dirs(std::vector<std::string>{path("texts/a").string(), path("texts/b").string()});
    create_missing_dirs(std::list<const char*>{path("c-strings").c_str()});
    create_missing_dirs(std::array<std::string_view, 1>{path("views").native()});
    create_missing_dirs(std::set<fs::path>{path("set/a")});
    create_missing_dirs({path("braced/a"), path("braced/b")});
    // Braces around one string make it a sequence, so this does not warn.
    create_missing_dirs({path("braced/c").string()});
    const std::string quiet = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    create_missing_dirs(path("text").string());
    const std::string warned = ::testing::internal::GetCapturedStderr();
    logging::reset_root();

    EXPECT_EQ(quiet, "");
    EXPECT_TRUE(fs::is_directory(path("x")) && fs::is_directory(path("y/z")) && fs::is_directory(path("text")));
    for (const char* made : {"texts/a", "texts/b", "c-strings", "views", "set/a", "braced/a", "braced/b", "braced/c"}) {
        EXPECT_TRUE(fs::is_directory(path(made))) << made;
    }
    const std::string warning =
        "Using 'create_missing_dirs' with a string as argument is deprecated. Use 'create_missing_dir' instead.";
    EXPECT_EQ(warned.find(warning), warned.rfind(warning));
    EXPECT_NE(warned.find(warning), std::string::npos) << warned;

    file_with("file", "");
    // Paths are taken in order, and the failure at the second leaves the first made and the third
    // untouched.
    EXPECT_THROW(create_missing_dirs(std::vector<fs::path>{path("first"), path("file"), path("third")}),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(path("first")));
    EXPECT_FALSE(fs::exists(path("third")));
}

TEST_F(IoUtilTest, ChangeDirectoryEntersOnlyWhenEntered) {
    fs::create_directories(path("home/work"));
    ::setenv("HOME", path("home").c_str(), 1);
    fs::current_path(dir_);
    // The tilde is expanded here, with the HOME of this moment, but the directory does not change
    // until run().
    ChangeDirectory guard("~/work");
    EXPECT_EQ(guard.new_path(), path("home/work").string());
    EXPECT_EQ(guard.saved_path(), std::nullopt);
    EXPECT_EQ(fs::current_path(), dir_);

    const fs::path inside = guard.run([&] {
        EXPECT_EQ(guard.saved_path(), dir_.string());
        // A relative target is taken from the directory current at entry.
        ChangeDirectory up("..");
        EXPECT_EQ(up.new_path(), "..");
        // Entered from home/work, so ".." is home.
        up.run([] { EXPECT_EQ(fs::current_path().filename(), "home"); });
        return fs::current_path();
    });
    EXPECT_EQ(inside, path("home/work"));
    EXPECT_EQ(fs::current_path(), dir_);

    // Entered again after leaving: the new entry's directory is the one saved.
    fs::current_path(path("home"));
    guard.run([] {});
    EXPECT_EQ(guard.saved_path(), path("home").string());
    EXPECT_EQ(fs::current_path(), path("home"));
}

TEST_F(IoUtilTest, ChangeDirectoryEnteredTwiceEndsBothExitsInItsTarget) {
    fs::create_directory(path("target"));
    fs::current_path(dir_);
    ChangeDirectory guard(path("target"));
    guard.run([&] {
        // The outer entry saved dir_, but the inner one starts in the target and overwrites it
        // with the target. Both exits then change to the target, so dir_ is not restored.
        guard.run([&] { EXPECT_EQ(guard.saved_path(), path("target").string()); });
        EXPECT_EQ(fs::current_path(), path("target"));
    });
    EXPECT_EQ(fs::current_path(), path("target"));
}

TEST_F(IoUtilTest, ChangeDirectoryOnErrors) {
    fs::current_path(dir_);
    file_with("file", "");
    for (const char* target : {"missing", "file"}) {
        ChangeDirectory guard(target);
        bool ran = false;
        EXPECT_THROW(guard.run([&] { ran = true; }), fs::filesystem_error) << target;
        EXPECT_FALSE(ran) << target;
        EXPECT_EQ(guard.saved_path(), dir_.string()) << target;  // set before the change failed
        EXPECT_EQ(fs::current_path(), dir_) << target;
    }
    // No entry has saved a directory, so exit() has nowhere to go back to.
    EXPECT_THROW(ChangeDirectory("missing").exit(), std::logic_error);

    // A failure inside the scope reaches the caller after the change back.
    fs::create_directory(path("inner"));
    ChangeDirectory inner("inner");
    EXPECT_THROW(inner.run([] { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_EQ(fs::current_path(), dir_);
    // So does a failure that is no std::exception.
    struct Unusual {};
    EXPECT_THROW(inner.run([] { throw Unusual{}; }), Unusual);
    EXPECT_EQ(fs::current_path(), dir_);

    // The saved directory disappears: the failed change back is what reaches the caller, in place of
    // the failure that ended the scope, if any.
    for (bool body_fails : {false, true}) {
        fs::create_directories(path("gone/inner"));
        fs::current_path(path("gone"));
        ChangeDirectory guard(path("inner"));
        try {
            guard.run([&] {
                // Removes the saved directory while the process stands below it, so chdir back to
                // it fails.
                fs::remove_all(path("gone"));
                if (body_fails) throw std::runtime_error("inside");
            });
            ADD_FAILURE() << "no failure " << body_fails;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1(), path("gone")) << body_fails;
        }
        // The process still stands in a removed directory; this gives it a valid one for the next
        // round.
        fs::current_path(dir_);
    }
}

TEST_F(IoUtilTest, ExpandUserReplacesALeadingTilde) {
    ::setenv("HOME", "/home/someone/", 1);
    // The trailing slash of HOME is dropped, so "~/x/y" gets one slash and not two.
    EXPECT_EQ(expand_user("~"), "/home/someone");
    EXPECT_EQ(expand_user("~/x/y"), "/home/someone/x/y");
    EXPECT_EQ(expand_user("a/~/b"), "a/~/b");
    EXPECT_EQ(expand_user("~no_such_user_here/x"), "~no_such_user_here/x");
    // root's home comes from the user database and not from HOME.
    EXPECT_EQ(expand_user("~root/x"), "/root/x");
    ::setenv("HOME", "/", 1);
    // The root home gives way to the path's own slash, where joining both would give "//x".
    EXPECT_EQ(expand_user("~/x"), "/x");
    EXPECT_EQ(expand_user("~"), "/");
}

}  // namespace
}  // namespace kvt_py::io_util
