/*
 * Exercises io_util's readers, line splitting, writers and directory creation on real files in the
 * fixture's per-test directory. Inputs reach the disk byte for byte through file_with, which
 * writes in "wb" mode. The checks build on each other: splitlines is pinned on literal texts,
 * for_each_line must then agree with splitlines over read_file's result, and its failures must
 * equal those of read_file. Many contents are sized from LINE_READ_PIECE_SIZE so that a line end
 * or character straddles that length. The last test also changes the logging root, which it resets
 * before checking its results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <set>
#include <stdexcept>
#include <tuple>

#include "kvt_cli/to_user.hpp"
#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_test_fixture.hpp"
#include "kvt_py/process.hpp"
#include "kvt_py/test_support.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
using kvt_py::testing::peak_memory_growth;

// An end closes a line and opens no further one, so "word\n" is one line, while text after the
// last end still counts as a line. CR LF is a single end: "a\r\n\r\n" gives "a" and one empty
// line.
TEST_F(IoUtilTest, ReadFileLinesSplitsAtEveryLineBoundary) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"word\n", {"word"}},
        {"word\n\nsecond", {"word", "", "second"}},
        {"\n", {""}},
        {"a\r\nb\rc\r", {"a", "b", "c"}},
        {"a\r\n\r\n", {"a", ""}},
        {"  blanks stay \t\n", {"  blanks stay \t"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\x1c"
         "b\x1d"
         "c\x1e",
         {"a", "b", "c"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        // Characters next to the boundaries are no boundaries.
        {"a\u00a0b\u2027c\x1f"
         "d",
         {"a\u00a0b\u2027c\x1f"
          "d"}},
    };
    for (const auto& [content, lines] : cases) {
        // The expected value is wrapped in an optional because an empty file must give a present,
        // empty list, which differs from the nullopt of a missing path.
        EXPECT_EQ(read_file_lines_optional(file_with("f", content)), std::optional<Lines>(lines))
            << ::testing::PrintToString(content);
    }
}

// The cases that tell the rules apart; every rule agrees on the rest.
TEST(SplitLines, EachRuleEndsLinesOnlyAtItsOwnEnds) {
    // One text with the lines expected under each rule. For "a\r\r\nb", lf cuts only at the LF and
    // leaves both CRs in the line, lf_or_crlf takes away the one CR next to the LF, and all ends a
    // line at the first CR and again at the CR LF, hence the empty line between them.
    struct Case {
        std::string text;
        Lines lf, lf_or_crlf, all;
    };
    const std::vector<Case> cases = {
        {"", {}, {}, {}},
        {"\n", {""}, {""}, {""}},
        {"last without end", {"last without end"}, {"last without end"}, {"last without end"}},
        {"a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}, {"a", "b"}, {"a", "b"}},
        {"a\rb\r", {"a\rb\r"}, {"a\rb\r"}, {"a", "b"}},
        {"a\r\r\nb", {"a\r\r", "b"}, {"a\r", "b"}, {"a", "", "b"}},
        {"a\vb\fc\u2028d\u0085e",
         {"a\vb\fc\u2028d\u0085e"},
         {"a\vb\fc\u2028d\u0085e"},
         {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) {
        // The third element refers into c instead of copying its lines, so the array may be used
        // only while c is alive.
        const std::tuple<const char*, LineEnds, const Lines&> rules[] = {
            {"lf", LineEnds::lf, c.lf},
            {"lf_or_crlf", LineEnds::lf_or_crlf, c.lf_or_crlf},
            {"all", LineEnds::all, c.all}};
        for (const auto& [name, ends, expected] : rules) {
            const std::string row = ::testing::PrintToString(c.text) + " " + name;
            EXPECT_EQ(splitlines(c.text, ends), expected) << row;
            // Kept ends: the same lines, each followed by the end that closed it.
            const Lines kept = splitlines(c.text, ends, KeepEnds::yes);
            // Fatal on purpose: the loop below indexes expected with positions of kept, which is
            // valid only when the sizes agree.
            ASSERT_EQ(kept.size(), expected.size()) << row;
            std::string joined;
            for (std::size_t k = 0; k < kept.size(); ++k) {
                EXPECT_TRUE(kept[k].starts_with(expected[k])) << row;
                joined += kept[k];
            }
            // The prefix check alone would accept surplus text after a line. Joining the kept
            // lines back to the exact input shows that no byte was lost, repeated or moved.
            EXPECT_EQ(joined, c.text) << row;
        }
    }
    // Under lf the CR before an LF is line content and a bare CR cuts nothing, so "b\rc\n" stays
    // whole; under all, CR LF stays together as one end.
    EXPECT_EQ(splitlines("a\r\nb\rc\n", LineEnds::lf, KeepEnds::yes), (Lines{"a\r\n", "b\rc\n"}));
    EXPECT_EQ(splitlines("a\r\nb\rc\n", LineEnds::all, KeepEnds::yes), (Lines{"a\r\n", "b\r", "c\n"}));
}

// Taken from the reader's own constant, so the straddling contents below follow a change of the
// piece size.
constexpr std::size_t PIECE = LINE_READ_PIECE_SIZE;

// The contents that put line ends, characters and long lines across the pieces of the reading.
const std::vector<std::pair<const char*, std::string>> PIECE_CASES = {
    {"empty", ""},
    {"every line end", "a\r\nb\rc\n\nd\r"},
    {"last line without end", "a\nb"},
    {"CR LF across pieces", std::string(PIECE - 1, 'x') + "\r\ny"},
    {"lone CR ending a piece", std::string(PIECE - 1, 'x') + "\ry\r"},
    {"CR ending a piece, then CR LF", std::string(PIECE - 1, 'x') + "\r\r\n"},
    {"controls up to a CR LF across pieces", std::string(PIECE - 1, '\t') + "\r\nz"},
    {"line longer than two pieces", std::string(2 * PIECE + 5, 'x') + "\nshort"},
    {"line of controls longer than two pieces", std::string(2 * PIECE + 3, '\0') + "\nafter\n"},
    {"character across pieces", std::string(PIECE - 1, 'x') + "\xc3\xa4\n\xc3\xa4"},
    {"U+2028 across pieces", std::string(PIECE - 2, 'x') + "\xe2\x80\xa8z\x1c"},
};

// Reading in pieces gives the lines that splitting the whole content gives, for every rule.
TEST_F(IoUtilTest, ForEachLineGivesTheLinesOfTheWholeContent) {
    // A prefix of PIECE - 1 bytes puts a CR at offset PIECE - 1 and its LF at offset PIECE, one on
    // each side of the boundary. For U+2028 the prefix is one byte shorter, which leaves two of
    // its three bytes before the boundary and one after.
    for (const auto& [name, bytes] : PIECE_CASES) {
        const fs::path file = file_with("f", bytes);
        for (const LineContent content :
             {LineContent::text, LineContent::bytes, LineContent::checked_bytes}) {
            // The reference must be read in the mode that matches the content: "r" turns CR LF and
            // CR into LF before the split, while "rb" keeps them for the rule to judge.
            const std::string whole = read_file(file, content == LineContent::text ? "r" : "rb");
            for (const LineEnds ends : {LineEnds::lf, LineEnds::lf_or_crlf, LineEnds::all}) {
                for (const KeepEnds keep : {KeepEnds::no, KeepEnds::yes}) {
                    Lines lines;
                    // Each view is copied into a string, so the comparison does not depend on how
                    // long the viewed text stays valid.
                    for_each_line(file, content, ends, keep,
                                  [&](std::string_view line) { lines.emplace_back(line); });
                    EXPECT_EQ(lines, splitlines(whole, ends, keep))
                        << name << ", content " << static_cast<int>(content) << ", ends "
                        << static_cast<int>(ends) << ", keep " << static_cast<int>(keep);
                }
            }
        }
    }
    // The text rule, spelled out where a CR meets the end of a piece.
    const auto text_lines = [&](const std::string& bytes) {
        Lines lines;
        for_each_line(file_with("g", bytes), LineContent::text, LineEnds::lf, KeepEnds::yes,
                      [&](std::string_view line) { lines.emplace_back(line); });
        return lines;
    };
    const std::string x(PIECE - 1, 'x');
    // A CR LF split by the boundary must come out as one "\n", not as two line ends.
    EXPECT_EQ(text_lines(x + "\r\ny"), (Lines{x + "\n", "y"}));
    // Here the byte after the boundary is no LF, so the CR was an end by itself; the final CR has
    // no byte after it at all and must still give "\n".
    EXPECT_EQ(text_lines(x + "\ry\r"), (Lines{x + "\n", "y\n"}));
    // The first CR is an end of its own and only the second pairs with the LF, which makes two
    // lines and not three.
    EXPECT_EQ(text_lines(x + "\r\r\n"), (Lines{x + "\n", "\n"}));
}

TEST_F(IoUtilTest, ForEachLinePieceCutsLongLinesAfterControlCharacters) {
    const std::string controls = std::string(5 * PIECE, '\0') + "\x01tail";
    const fs::path file = file_with("f", "first\n" + controls + "\nlast");
    // Starts with one empty line so that lines.back() is valid for the first piece. Every last
    // piece opens the next entry, which is why the expected list ends in "".
    Lines lines{""};
    std::size_t largest = 0;
    bool each_cut_after_a_control = true;
    for_each_line_piece(
        file, LineContent::text, LineEnds::lf, KeepEnds::no, [&](std::string_view piece, bool last) {
            largest = std::max(largest, piece.size());
            // The cast matters where char is signed: a byte such as 0xc3 would be negative there
            // and pass as smaller than 0x20.
            if (!last)
                each_cut_after_a_control &= !piece.empty() && static_cast<unsigned char>(piece.back()) < 0x20;
            lines.back() += piece;
            if (last) lines.emplace_back();
        });
    EXPECT_EQ(lines, (Lines{"first", controls, "last", ""}));
    // The line of controls is longer than 5 * PIECE, so this bound holds only if it is handed over
    // in several pieces.
    EXPECT_LE(largest, 2 * PIECE);
    EXPECT_TRUE(each_cut_after_a_control);
}

// Lines handed over one by one: a file of millions of empty lines costs no more than one of them.
TEST_F(IoUtilTest, ForEachLineHoldsNoMoreThanALine) {
    constexpr std::size_t count = 1'000'000;
    // The content is built and written before the measured call, so making it is not part of the
    // reading under test.
    const fs::path file = file_with("f", std::string(count, '\n') + "end");
    std::size_t lines = 0;
    const long growth = peak_memory_growth([&] {
        for_each_line(file, LineContent::text, LineEnds::lf, KeepEnds::no,
                      [&](std::string_view) { ++lines; });
    });
    EXPECT_EQ(lines, count + 1);
    // The limit is 8 MiB. Collecting a million std::string objects of 32 bytes, a common size on
    // 64-bit platforms, would take about 32 MB and exceed it.
    EXPECT_LT(growth, 8L << 20);
}

// Each failure is the one that reading the whole file gives, its message included.
TEST_F(IoUtilTest, ForEachLineFailsAsReadFileDoes) {
    fs::create_directory(path("dir"));
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"missing", path("missing")},
        {"directory", path("dir")},
        {"bad byte in the first piece", file_with("first", "ok \xff\n")},
        {"bad byte in a later piece", file_with("later", std::string(3 * PIECE, '\n') + "ok \xff\n")},
        {"character cut by the end of a piece", file_with("cut", std::string(PIECE - 1, 'x') + "\xc3x\n")},
        {"character cut by the end of the file", file_with("end", std::string(PIECE + 9, 'x') + "\xe2\x80")},
    };
    // Reduces a failure to its kind and message so that two readers can be compared by value. An
    // exception of another type is not caught here and fails the test.
    const auto failure_of = [](const std::function<void()>& read) -> std::pair<std::string, std::string> {
        try {
            read();
        } catch (const process::DecodeError& e) {
            return {"DecodeError", e.what()};
        } catch (const fs::filesystem_error& e) {
            return {"filesystem_error", e.what()};
        }
        return {"none", ""};
    };
    for (const auto& [name, file] : cases) {
        const auto expected = failure_of([&] { read_file(file); });
        // Without this check, two readers that both succeed would compare equal as "none" and the
        // case would prove nothing.
        EXPECT_NE(expected.first, "none") << name;
        for (const LineContent content : {LineContent::text, LineContent::checked_bytes}) {
            // Equal messages mean equal positions, so a reader in pieces has to count from the
            // start of the file: in "later" the bad byte is at offset 3 * PIECE + 3, not 3.
            EXPECT_EQ(failure_of([&] {
                          for_each_line(file, content, LineEnds::lf, KeepEnds::no, [](std::string_view) {});
                      }),
                      expected)
                << name << ", content " << static_cast<int>(content);
        }
    }
    EXPECT_EQ(failure_of([&] { read_file_lines_optional(path("later")); }),
              failure_of([&] { read_file(path("later")); }));
    std::size_t lines = 0;
    for_each_line(path("later"), LineContent::bytes, LineEnds::lf, KeepEnds::no,
                  [&](std::string_view) { ++lines; });
    // Plain bytes are not checked for encoding, so the same file reads through: 3 * PIECE empty
    // lines and the one with the bad byte.
    EXPECT_EQ(lines, 3 * PIECE + 1);
}

TEST_F(IoUtilTest, OptionalReadsTakeUnreadablePathsAsMissing) {
    fs::create_symlink(path("nowhere"), path("dangling"));
    // Three ways for nothing to be there: no entry, a link whose target does not exist, and a
    // missing parent directory.
    for (const auto& name : {"missing", "dangling", "missing/below"}) {
        EXPECT_EQ(read_file_optional(path(name)), std::nullopt) << name;
        EXPECT_EQ(read_file_lines_optional(path(name)), std::nullopt) << name;
    }
    file_with("target", "x\n");
    fs::create_symlink(path("target"), path("link"));
    EXPECT_EQ(read_file_optional(path("link")), "x\n");

    fs::create_directory(path("dir"));
    // A directory does exist, so the optional readers report it as a failure instead of returning
    // nullopt.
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
    // Positions count bytes from zero: "ok " fills 0 to 2, so the bad byte is at 3.
    const std::string failure =
        "'utf-8' codec can't decode '" + bad.string() + "': invalid byte sequence at position 3";
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { read_file(bad); }, [&] { read_file_lines_optional(bad); }, [&] { read_yaml(bad); }}) {
        try {
            read();
            // Reached only when read() returns normally. It is not fatal, so the remaining readers
            // are still tried.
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
    // Mode "x" creates the file and refuses an existing one; the fresh path below is the case
    // where it succeeds.
    EXPECT_THROW(write_into("x", file, "x"), fs::filesystem_error);
    write_into("only", path("fresh"), "x");
    EXPECT_EQ(read_file(path("fresh")), "only");

    // The length is given because the data contains a NUL, at which construction from a plain C
    // string would stop after two bytes.
    write_into(std::string("\r\n\0\xff", 4), file, "wb");
    EXPECT_EQ(read_file(file, "rb"), std::string("\r\n\0\xff", 4));

    // In turn: no letter, two opening letters, "b" without an opening letter, "b" twice, "+"
    // twice, an unknown letter, and "b" together with "t".
    for (const char* mode : {"", "rw", "b", "wbb", "w++", "wq", "rbt"}) {
        EXPECT_THROW(write_into("x", file, mode), std::invalid_argument) << mode;
    }
}

TEST_F(IoUtilTest, WriteFailureLeavesTheOpenedFile) {
    const fs::path file = file_with("out", "old content");
    EXPECT_THROW(write_into("bad \xff", file), process::DecodeError);
    // The old content is gone although nothing was written, because opening empties the file
    // before the text is encoded.
    EXPECT_EQ(read_file(file, "rb"), "");
    EXPECT_THROW(write_json_into(PlainData{{"k", "bad \xff"}}, file), nlohmann::json::exception);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(IoUtilTest, CreateMissingDirMakesEveryLevel) {
    create_missing_dir(path("a/b/c"));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    // Repeating the call on an existing directory is no error.
    create_missing_dir(path("a/b/c"));
    // The trailing slash gives the path an empty last part, which must not count as a further
    // level.
    create_missing_dir(path("a/b/d/"));
    EXPECT_TRUE(fs::is_directory(path("a/b/d")));
    fs::create_directory_symlink(path("a"), path("link"));
    create_missing_dir(path("link"));

    file_with("file", "");
    EXPECT_THROW(create_missing_dir(path("file")), fs::filesystem_error);
    EXPECT_THROW(create_missing_dir(path("file/below")), fs::filesystem_error);
    EXPECT_THROW(create_missing_dir(path("file/below/deeper")), fs::filesystem_error);
    fs::create_symlink(path("nowhere"), path("dangling"));
    // The link occupies the name but leads to no directory, so this must fail, unlike the link to
    // a directory above.
    EXPECT_THROW(create_missing_dir(path("dangling")), fs::filesystem_error);
}

// Sees only whether the call resolves for a const argument. A type must therefore be refused by
// the declaration's constraints; an error inside the function body would break the build instead
// of making this false.
template <class T>
concept taken_by_create_missing_dirs = requires(const T& paths) {
    create_missing_dirs(paths);
};
// A path object is a sequence of its parts, yet it is taken only inside a sequence.
static_assert(!taken_by_create_missing_dirs<fs::path>);
static_assert(!taken_by_create_missing_dirs<std::vector<int>>);
static_assert(taken_by_create_missing_dirs<std::list<std::string>>);

TEST_F(IoUtilTest, CreateMissingDirsWarnsOnlyForTheTextForm) {
    namespace logging = kvt_cli::to_user::logging;
    // The level is set to warning so that the deprecation message gets through; otherwise the
    // quiet half of the test would pass for the wrong reason.
    logging::reset_root();
    kvt_cli::to_user::configure_logger();
    logging::set_root_level(kvt_cli::to_user::LogLevel::warning);

    // Every sequence of path-likes, without a warning.
    ::testing::internal::CaptureStderr();
    create_missing_dirs(std::vector<fs::path>{});
    create_missing_dirs(std::vector<fs::path>{path("x"), path("y/z")});
    create_missing_dirs(std::vector<std::string>{path("texts/a").string(), path("texts/b").string()});
    // The pointer belongs to a temporary path that lives until the end of the full expression,
    // which covers the call; the view in the next statement relies on the same.
    create_missing_dirs(std::list<const char*>{path("c-strings").c_str()});
    create_missing_dirs(std::array<std::string_view, 1>{path("views").native()});
    create_missing_dirs(std::set<fs::path>{path("set/a")});
    create_missing_dirs({path("braced/a"), path("braced/b")});
    // Braces make even a single string a sequence of one, so this must stay silent, unlike the
    // bare string below.
    create_missing_dirs({path("braced/c").string()});
    const std::string quiet = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    create_missing_dirs(path("text").string());
    const std::string warned = ::testing::internal::GetCapturedStderr();
    logging::reset_root();

    EXPECT_EQ(quiet, "");
    EXPECT_TRUE(fs::is_directory(path("x")) && fs::is_directory(path("y/z")) &&
                fs::is_directory(path("text")));
    for (const char* made :
         {"texts/a", "texts/b", "c-strings", "views", "set/a", "braced/a", "braced/b", "braced/c"}) {
        EXPECT_TRUE(fs::is_directory(path(made))) << made;
    }
    const std::string warning =
        "Using 'create_missing_dirs' with a string as argument is deprecated. Use 'create_missing_dir' "
        "instead.";
    // Equal first and last positions mean that the message occurs at most once. They are also
    // equal when it is absent, which the next check rules out.
    EXPECT_EQ(warned.find(warning), warned.rfind(warning));
    EXPECT_NE(warned.find(warning), std::string::npos) << warned;

    file_with("file", "");
    // Paths are taken in order and the first failure ends the call: what came before it stays
    // made, and what follows is not attempted.
    EXPECT_THROW(create_missing_dirs(std::vector<fs::path>{path("first"), path("file"), path("third")}),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(path("first")));
    EXPECT_FALSE(fs::exists(path("third")));
}

}  // namespace
}  // namespace kvt_py::io_util
