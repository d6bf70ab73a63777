/*
 * Exercises archive installation on two levels: the naming and planning functions get literal
 * strings and tar-style listings, with no file touched, while the fixture tests pack real archives
 * and install them below a scratch prefix. The plan tests pin both the kind of step and its
 * position, because the installer runs steps in exactly the planned order. The fixture tests write
 * a source tree, pack it, optionally put files in the prefix beforehand, run the installation and
 * then look at contents, links, modes, messages and recorded sudo calls. Anything still carrying
 * the incoming marker afterwards counts as a leftover.
 */
#include "kvt_cert/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kvt_cert/test_support.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

TEST(EnforceTrailingNewline, LeavesExactlyOneNewline) {
    // Just "\n" is trimmed from the end, so the "\r" in "abc\r\n" stops the trimming and stays.
    // Empty text and text made of newlines alone both reduce to nothing and then gain one newline.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\n"},
        {"abc", "abc\n"},
        {"abc\n", "abc\n"},
        {"abc\n\n\n", "abc\n"},
        {"abc\r\n", "abc\r\n"},
        {"\n\n", "\n"},
        {"a\nb", "a\nb\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(enforce_trailing_newline(text), expected) << text;
}

TEST(ArchiveNames, ExtensionRule) {
    // What follows the last dot decides. In "etc/d.x/plain" that is "x/plain", whose slash shows
    // that the dot belongs to a folder; in "ends." nothing follows. A leading dot does count here,
    // so ".hidden" is marked and moved like other names, although template_type sees no type in
    // such a name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"etc/ssl/client.crt", true}, {"etc/ssl/.hidden", true}, {".x", true},
        {"etc/ssl/noext", false},     {"etc/ssl/ends.", false},  {"etc/d.x/plain", false},
        {"etc/a.b\\c", false},        {"etc/a.tar.gz", true},    {"etc/ssl/", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(has_extension(name), expected) << name;
}

TEST(ArchiveNames, TemplateTypeAndTarget) {
    struct Case {
        std::string base, type_id, target;
    };
    // The type is cut off the target, so "client.key" installs as "client", and with several dots
    // just the last part goes: "x.tar.pem" gives "x.tar". When no type is found the target stays
    // the whole base, which the message about the skipped template then shows.
    const std::vector<Case> cases = {
        {"etc/ssl/client.key", "key", "etc/ssl/client"},
        {"etc/ssl/client.crt", "crt", "etc/ssl/client"},
        {"etc/x.tar.pem", "pem", "etc/x.tar"},
        {"etc/ssl/.key", "", "etc/ssl/.key"},        // the dot opens the part: a hidden name, no type
        {"etc/ssl/client.", "", "etc/ssl/client."},  // a final dot is no type extension
        {"etc/ssl.d/client", "", "etc/ssl.d/client"},
        {"client.key", "key", "client"},
    };
    for (const auto& c : cases) {
        const auto type = template_type(c.base);
        EXPECT_EQ(type.type_id, c.type_id) << c.base;
        EXPECT_EQ(type.target, c.target) << c.base;
    }
}

TEST(ArchiveNames, TransformArgumentPutsMarkerBehindExtension) {
    // The final flags matter for links: "r" renames member names, "h" also renames hard link
    // targets, which must match the marked name their file was extracted under, and "S" leaves
    // symbolic link targets alone, since those must name the final file. "x" selects extended
    // syntax, which the unescaped group and "+" need.
    EXPECT_EQ(tar_transform_argument(), "--transform=s/(\\.[^.\\/]+)$/\\1.__k4_cert_incoming__/rShx");
}

TEST(PlanInstallSteps, MovesAllMarkedMembersBeforeTemplatesAndSkipsPlainAndDirectories) {
    // The template comes first in the listing although its step must come after the moves, so a
    // plan that merely followed listing order would fail here.
    const std::vector<std::string> listing = {
        "etc/",
        "etc/ssl/client.key.__k4_cert_template__.__k4_cert_incoming__",
        "etc/ssl/client.crt.__k4_cert_incoming__",
        "etc/ssl/noext",
        "etc/conf.d.__k4_cert_incoming__/",
        "etc/ssl/other.pem.__k4_cert_template__.__k4_cert_incoming__",
        "etc/ssl/.hidden.__k4_cert_incoming__",
    };
    // With a certificate the map holds "crt" and "key", so the key template can be filled and the
    // pem template cannot.
    const auto steps =
        plan_install_steps(listing, "/", type_to_content(vault::VaultCert{1, "", "C", {}, "", "K", "rsa"}));
    using K = InstallStep::Kind;
    // Seven names give five steps: "etc/" and "etc/ssl/noext" carry no marker, since tar has
    // already put them under their final names.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].kind, K::move);
    EXPECT_EQ(steps[0].source, "/etc/ssl/client.crt.__k4_cert_incoming__");
    EXPECT_EQ(steps[0].target, "/etc/ssl/client.crt");
    EXPECT_EQ(steps[1].kind, K::move);
    EXPECT_EQ(steps[1].target, "/etc/ssl/.hidden");
    EXPECT_EQ(steps[2].kind, K::instantiate);
    // Two cuts lead here: the template and incoming endings leave "etc/ssl/client.key", then the
    // type "key" goes as well.
    EXPECT_EQ(steps[2].target, "/etc/ssl/client");
    EXPECT_EQ(steps[2].type_id, "key");
    EXPECT_EQ(steps[3].kind, K::remove);
    // A step to remove names the marked file as its source; the target serves the message, so an
    // installed "/etc/ssl/other" is not touched.
    EXPECT_EQ(steps[3].source, "/etc/ssl/other.pem.__k4_cert_template__.__k4_cert_incoming__");
    EXPECT_EQ(steps[3].target, "/etc/ssl/other");
    EXPECT_EQ(steps[4].kind, K::remove_directory);
    // The slash that tar lists behind a directory is cut off before the path is joined; with it,
    // the path would end in an empty part and count as one level deeper in the sort.
    EXPECT_EQ(steps[4].source, "/etc/conf.d.__k4_cert_incoming__");
}

TEST(PlanInstallSteps, WithoutCertificateEveryTemplateIsRemoved) {
    // Without a certificate the map is empty, so even the known types "crt" and "key" find no
    // content and fall to removal.
    const auto steps = plan_install_steps({"a/x.crt.__k4_cert_template__.__k4_cert_incoming__",
                                           "a/x.key.__k4_cert_template__.__k4_cert_incoming__"},
                                          "/", type_to_content(std::nullopt));
    ASSERT_EQ(steps.size(), 2u);
    for (const auto& step : steps) EXPECT_EQ(step.kind, InstallStep::Kind::remove);
}

TEST(PlanInstallSteps, NameListedAgainAddsNoStep) {
    // One move, one template and one directory are listed twice, so the repeat is tested in each
    // of the three groups. A second step would fail on a source that the first had already moved
    // or removed.
    const std::vector<std::string> listing = {
        "etc/x.conf.__k4_cert_incoming__",
        "etc/y.crt.__k4_cert_template__.__k4_cert_incoming__",
        "etc/d.x.__k4_cert_incoming__/",
        "etc/x.conf.__k4_cert_incoming__",
        "etc/z.key.__k4_cert_template__.__k4_cert_incoming__",
        "etc/y.crt.__k4_cert_template__.__k4_cert_incoming__",
        "etc/d.x.__k4_cert_incoming__/",
    };
    const auto steps =
        plan_install_steps(listing, "/", type_to_content(vault::VaultCert{1, "", "C", {}, "", "K", "rsa"}));
    std::vector<std::string> sources;
    for (const auto& step : steps) sources.push_back(step.source.string());
    // The first occurrence fixes the place: y.crt stays before z.key even though it is listed
    // again after it.
    EXPECT_THAT(sources, ::testing::ElementsAre("/etc/x.conf.__k4_cert_incoming__",
                                                "/etc/y.crt.__k4_cert_template__.__k4_cert_incoming__",
                                                "/etc/z.key.__k4_cert_template__.__k4_cert_incoming__",
                                                "/etc/d.x.__k4_cert_incoming__"));
}

TEST(PlanInstallSteps, RefusesMembersOutsideThePrefix) {
    // "/srv/root/../up.crt..." normalizes to "/srv/up.crt...", which relative to "/srv/root"
    // begins with "..", and that part triggers the refusal.
    EXPECT_THROW(plan_install_steps({"../up.crt.__k4_cert_incoming__"}, "/srv/root", {}), ArchiveMemberError);
    // The map is empty, so this template would merely be removed, but its path is checked before
    // the kind is chosen: a removal outside the prefix is refused just like a move.
    EXPECT_THROW(
        plan_install_steps({"a/../../up.key.__k4_cert_template__.__k4_cert_incoming__"}, "/srv/root", {}),
        ArchiveMemberError);
    // Joining an absolute name replaces the prefix altogether, so the result is "/etc/abs.crt..."
    // and its relative form climbs out of "/srv/root".
    EXPECT_THROW(plan_install_steps({"/etc/abs.crt.__k4_cert_incoming__"}, "/srv/root", {}),
                 ArchiveMemberError);
    // Nothing leaves "/"; and plain members are never acted on, so they are not judged.
    EXPECT_NO_THROW(plan_install_steps({"etc/a/../b.crt.__k4_cert_incoming__"}, "/", {}));
    // A name without a marker matches none of the planner's three loops, so it is neither joined
    // nor checked.
    EXPECT_NO_THROW(plan_install_steps({"../plain"}, "/srv/root", {}));
}

TEST(ArchiveNames, JoinedPathsShowNoDotPartsOrDoubledSlashes) {
    // The ".." in the last row is kept because "a" may be a symbolic link, in which case "a/.." is
    // not "etc" and shortening the path would name another file.
    const struct {
        const char* prefix;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/", "etc/ssl/client.crt", "/etc/ssl/client.crt"},
        {"/", "./etc/ssl/client.crt", "/etc/ssl/client.crt"},
        {"/", "etc//ssl/./client.crt", "/etc/ssl/client.crt"},
        {"/srv/root/", "./a.crt", "/srv/root/a.crt"},
        {"/", "/etc/abs.crt", "/etc/abs.crt"},
        {"/", "etc/a/../b.crt", "/etc/a/../b.crt"},
    };
    // Strings are compared rather than paths, because path equality goes part by part and would
    // accept a doubled slash.
    for (const auto& c : cases) EXPECT_EQ(join_prefix(c.prefix, c.name).string(), c.joined) << c.name;
}

TEST(PlanInstallSteps, RemovesNestedMarkedDirectoriesDeepestFirst) {
    // The transform changes just the end of a name, so the inner directory is listed below the
    // unmarked "certs.d", beside its marked twin.
    const std::vector<std::string> listing = {
        "./etc/certs.d.__k4_cert_incoming__/",
        "./etc/certs.d/registry.test.__k4_cert_incoming__/",
        "./etc/certs.d/registry.test/ca.crt.__k4_cert_incoming__",
        "./etc/other.d.__k4_cert_incoming__/",
    };
    const auto steps = plan_install_steps(listing, "/", {});
    std::vector<std::string> order;
    for (const auto& step : steps) order.push_back(step.source.string());
    // Counting the root as a part, the registry directory has depth 4 and the other two have 3, so
    // it goes first. The stable sort leaves "certs.d" before "other.d", as listed. The file comes
    // before them since moves precede directory steps.
    EXPECT_THAT(order, ::testing::ElementsAre("/etc/certs.d/registry.test/ca.crt.__k4_cert_incoming__",
                                              "/etc/certs.d/registry.test.__k4_cert_incoming__",
                                              "/etc/certs.d.__k4_cert_incoming__",
                                              "/etc/other.d.__k4_cert_incoming__"));
    EXPECT_EQ(steps[0].target, "/etc/certs.d/registry.test/ca.crt");
}

// Real tar below a scratch prefix; the sudo stand-in runs the commands as the invoking user.
class SudoExtractTest : public testing::FakeProgramsTest {
  protected:
    void SetUp() override {
        FakeProgramsTest::SetUp();
        src_ = root() / "src";
        prefix_ = root() / "prefix";
        fs::create_directories(prefix_);
        // The message level lives outside the fixture and would carry over into later tests, so it
        // is kept here for TearDown to restore. INFO lets the tests find the "Updating" and
        // "Instantiating" lines in the captured output.
        old_level_ = kvt_cli::to_user::get_min_level();
        kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
    }
    void TearDown() override {
        kvt_cli::to_user::set_min_level(old_level_);
        FakeProgramsTest::TearDown();
    }

    // Packs the "etc" folder of the source tree, so member names begin with "etc/" and not "./".
    // The tree must be written before the call; tests that need other names, owners or repeated
    // members run tar themselves.
    fs::path make_archive() {
        const auto archive = root() / "certs.tar.gz";
        kvt_py::process::run({"tar", "-C", src_.string(), "-czf", archive.string(), "etc"});
        return archive;
    }

    // Paths below the prefix that still carry the incoming marker.
    std::vector<std::string> marked_leftovers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
            // The whole path is searched, not just the last part, so a file with a plain name
            // inside a marked directory is reported too.
            if (entry.path().string().find(temp_extension) != std::string::npos)
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path src_;
    fs::path prefix_;
    kvt_cli::to_user::Level old_level_{};
};

TEST_F(SudoExtractTest, InstallsMembersAndFillsTemplates) {
    write_file(src_ / "etc/ssl/client.crt", "new crt\n");
    write_file(src_ / "etc/ssl/.hidden", "hidden\n");
    write_file(src_ / "etc/ssl/noext", "plain\n");
    // The template marker is itself an extension to tar's transform, so this member is extracted
    // as "mine.key.__k4_cert_template__.__k4_cert_incoming__", the ending by which the planner
    // recognizes templates.
    write_file(src_ / "etc/ssl/mine.key.__k4_cert_template__", "# key follows\n");
    write_file(src_ / "etc/ssl/other.pem.__k4_cert_template__", "pem\n");
    write_file(src_ / "etc/conf.d/a.conf", "conf\n");
    fs::create_symlink("client.crt", src_ / "etc/ssl/link.crt");
    // Extraction has to link two marked names with each other, and the later moves have to keep
    // both names on one file.
    fs::create_hard_link(src_ / "etc/ssl/client.crt", src_ / "etc/ssl/hard.crt");
    write_file(prefix_ / "etc/ssl/client.crt", "old crt\n");
    // Shares its name with the target of the pem template, to show that skipping a template leaves
    // the installed file alone.
    write_file(prefix_ / "etc/ssl/other", "keep\n");
    const auto archive = make_archive();

    // The key ends in three newlines, of which one must remain in the installed file.
    const vault::VaultCert cert{1700000000, "CA", "CERT\n", {"CA"}, "01:02", "KEY\n\n\n", "rsa"};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sudo_extract(archive, prefix_, cert);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto ssl = prefix_ / "etc/ssl";
    EXPECT_EQ(read_file(ssl / "client.crt"), "new crt\n");
    EXPECT_EQ(read_file(ssl / ".hidden"), "hidden\n");
    EXPECT_EQ(read_file(ssl / "noext"), "plain\n");
    EXPECT_EQ(read_file(ssl / "mine"), "# key follows\nKEY\n");
    EXPECT_EQ(read_file(prefix_ / "etc/conf.d/a.conf"), "conf\n");
    EXPECT_EQ(read_file(ssl / "other"), "keep\n");
    EXPECT_FALSE(fs::exists(ssl / "other.pem"));
    EXPECT_TRUE(fs::is_symlink(ssl / "link.crt"));
    EXPECT_EQ(fs::read_symlink(ssl / "link.crt"), "client.crt");
    EXPECT_EQ(read_file(ssl / "link.crt"), "new crt\n");
    // Equal content would also hold for two separate copies; equivalence proves that both names
    // still refer to one file.
    EXPECT_TRUE(fs::equivalent(ssl / "hard.crt", ssl / "client.crt"));
    EXPECT_THAT(marked_leftovers(), ::testing::IsEmpty());

    EXPECT_THAT(out, HasSubstr("Updating '" + (ssl / "client.crt").string() + "'."));
    EXPECT_THAT(out, HasSubstr("Updating '" + (ssl / ".hidden").string() + "'."));
    // A name without an extension is written by tar directly to its final place, so no step and no
    // message follows.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("noext")));
    // Comparing the last "Updating" with the first "Instantiating" proves that no move is
    // announced after a template, whatever order tar listed the members in.
    EXPECT_LT(out.rfind("Updating '"), out.find("Instantiating '"));
    EXPECT_THAT(err, HasSubstr("Don't know how to instantiate " + (ssl / "other").string() +
                               " as pem! Skipping and removing it."));
}

TEST_F(SudoExtractTest, TemplateContentIsTemplateTextFollowedByCertificate) {
    write_file(src_ / "etc/k/client.key.__k4_cert_template__", "# key follows\n");
    // The content is appended with "tee -a" and no separator, so a template without a final
    // newline runs straight into the certificate: "no newline:" plus "CERT\n".
    write_file(src_ / "etc/c/client.crt.__k4_cert_template__", "no newline:");
    const auto archive = make_archive();

    ::testing::internal::CaptureStdout();
    sudo_extract(archive, prefix_, vault::VaultCert{1, "CA", "CERT\n\n", {}, "01", "KEY", "rsa"});
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(read_file(prefix_ / "etc/k/client"), "# key follows\nKEY\n");
    EXPECT_EQ(read_file(prefix_ / "etc/c/client"), "no newline:CERT\n");
    EXPECT_THAT(out, HasSubstr("Instantiating '" + (prefix_ / "etc/k/client").string() + "' as key."));
    EXPECT_THAT(marked_leftovers(), ::testing::IsEmpty());
}

TEST_F(SudoExtractTest, WithoutCertificateTemplatesAreReportedAndRemoved) {
    write_file(src_ / "etc/ssl/client.key.__k4_cert_template__", "tpl\n");
    // Once its markers are stripped this name has no dot, so its type is empty; the message then
    // reads "as !" with nothing in between.
    write_file(src_ / "etc/ssl/bare.__k4_cert_template__", "tpl\n");
    write_file(prefix_ / "etc/ssl/client", "previous key\n");
    const auto archive = make_archive();

    ::testing::internal::CaptureStderr();
    sudo_extract(archive, prefix_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Removal concerns the marked file, so a key from an earlier installation survives when no
    // certificate is given.
    EXPECT_EQ(read_file(prefix_ / "etc/ssl/client"), "previous key\n");
    EXPECT_THAT(marked_leftovers(), ::testing::IsEmpty());
    EXPECT_THAT(err, HasSubstr("Don't know how to instantiate " + (prefix_ / "etc/ssl/client").string() +
                               " as key! Skipping and removing it."));
    EXPECT_THAT(err, HasSubstr("Don't know how to instantiate " + (prefix_ / "etc/ssl/bare").string() +
                               " as ! Skipping and removing it."));
}

TEST_F(SudoExtractTest, MemberListedTwiceIsInstalledOnce) {
    write_file(src_ / "etc/k4rel/x.conf", "conf\n");
    const auto archive = root() / "twice.tar.gz";
    // Naming the file again beside its folder stores it twice, and tar then lists the marked name
    // twice while one file exists on disk.
    kvt_py::process::run({"tar", "-C", src_.string(), "-czf", archive.string(), "etc", "etc/k4rel/x.conf"});
    ::testing::internal::CaptureStdout();
    sudo_extract(archive, prefix_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(prefix_ / "etc/k4rel/x.conf"), "conf\n");
    EXPECT_THAT(marked_leftovers(), ::testing::IsEmpty());
    const auto calls = sudo_calls();
    // Counting the recorded command shows that the repeat was dropped in the plan; the final
    // content alone would not tell how often the move was tried.
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         "mv -T " + (prefix_ / "etc/k4rel/x.conf.__k4_cert_incoming__").string() + " " +
                             (prefix_ / "etc/k4rel/x.conf").string()),
              1);
}

// A folder in a member's way is a failure, and nothing lands inside it; a link in the way is replaced
// by the member, as tar itself replaces one, so nothing lands where it pointed either.
TEST_F(SudoExtractTest, FolderInAMembersWayFailsLinkInTheWayIsReplaced) {
    struct Case {
        const char* member;     // in the archive, below etc/p/
        const char* installed;  // what it becomes, below etc/p/
        const char* content;
    };
    // One plain member and one template, because each reaches its final name through a separate
    // "mv -T" call.
    const Case members[] = {
        {"x.conf", "x.conf", "conf\n"},
        {"y.crt.__k4_cert_template__", "y", "tpl:CERT\n"},
    };
    const vault::VaultCert cert{1, "CA", "CERT\n", {}, "01", "KEY", "rsa"};
    const fs::path outside = root() / "outside";
    for (const auto& member : members) {
        for (const bool link : {false, true}) {
            // The four rows share these folders, so whatever a row leaves behind, such as the
            // marked file after a failed move, has to go before the next.
            fs::remove_all(src_);
            fs::remove_all(prefix_);
            fs::remove_all(outside);
            write_file(src_ / "etc/p" / member.member,
                       member.member == std::string("x.conf") ? "conf\n" : "tpl:");
            const auto archive = make_archive();
            const fs::path in_the_way = prefix_ / "etc/p" / member.installed;
            fs::create_directories(outside);
            fs::create_directories(in_the_way.parent_path());
            if (link) {
                // The link points to a folder: without "-T", mv would follow it and put the file
                // inside "outside".
                fs::create_directory_symlink(outside, in_the_way);
            } else {
                fs::create_directory(in_the_way);
            }
            const std::string row = std::string(member.member) + (link ? ", link" : ", folder");

            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            if (link) {
                EXPECT_NO_THROW(sudo_extract(archive, prefix_, cert)) << row;
            } else {
                // A file cannot replace a folder under "mv -T"; the command's failure ends the
                // installation as an exception.
                EXPECT_THROW(sudo_extract(archive, prefix_, cert), kvt_py::process::CalledProcessError)
                    << row;
            }
            ::testing::internal::GetCapturedStdout();
            ::testing::internal::GetCapturedStderr();

            EXPECT_TRUE(fs::is_empty(outside)) << row;
            if (link) {
                EXPECT_FALSE(fs::is_symlink(in_the_way)) << row;
                EXPECT_EQ(read_file(in_the_way), member.content) << row;
            } else {
                EXPECT_TRUE(fs::is_empty(in_the_way)) << row;
            }
        }
    }
}

// Packed carelessly: by an ordinary user, from folders of modes that the machine's own must not take.
TEST_F(SudoExtractTest, FoldersThatExistKeepTheirModeAndOwnerNewOnesTakeTheArchives) {
    write_file(src_ / "etc/ssl/client.crt", "new crt\n");
    write_file(src_ / "etc/private/a.conf", "conf\n");
    for (const auto& [folder, mode] : {std::pair{"etc", 0750}, {"etc/ssl", 0700}, {"etc/private", 0700}})
        ::chmod((src_ / folder).c_str(), mode);
    // "etc" and "etc/ssl" exist beforehand and must keep 0755, while "etc/private" is left for tar
    // to create with the archive's 0700.
    fs::create_directories(prefix_ / "etc/ssl");
    for (const char* folder : {"etc", "etc/ssl"}) ::chmod((prefix_ / folder).c_str(), 0755);
    // From a private temporary folder: "./" stands for the prefix itself.
    ::chmod(src_.c_str(), 0700);
    ::chmod(prefix_.c_str(), 0755);
    const auto archive = root() / "careless.tar.gz";
    // The owner is written into the archive explicitly, so the entries name 65534 no matter which
    // user runs the test.
    kvt_py::process::run(
        {"tar", "-C", src_.string(), "--owner=65534", "--group=65534", "-czf", archive.string(), "."});

    ::testing::internal::CaptureStdout();
    sudo_extract(archive, prefix_);
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(testing::permissions(prefix_), 0755u);
    EXPECT_EQ(testing::permissions(prefix_ / "etc"), 0755u);
    EXPECT_EQ(testing::permissions(prefix_ / "etc/ssl"), 0755u);
    EXPECT_EQ(testing::permissions(prefix_ / "etc/private"), 0700u);
    EXPECT_EQ(read_file(prefix_ / "etc/ssl/client.crt"), "new crt\n");
    EXPECT_EQ(read_file(prefix_ / "etc/private/a.conf"), "conf\n");
    // Only root's tar gives what it creates the archive's owners.
    if (::geteuid() == 0) {
        struct stat st {};
        for (const auto& folder : {prefix_, prefix_ / "etc"}) {
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // The test process, here root, made both folders, so another owner would mean that tar
            // had applied the archive's entry to them.
            EXPECT_EQ(st.st_uid, 0u) << folder;
        }
        ASSERT_EQ(::stat((prefix_ / "etc/private").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
}

TEST_F(SudoExtractTest, FailingTarMovesNothing) {
    write_file(root() / "broken.tar.gz", "not an archive");
    write_file(prefix_ / "etc/ssl/client.crt", "old\n");
    EXPECT_THROW(sudo_extract(root() / "broken.tar.gz", prefix_), kvt_py::process::CalledProcessError);
    EXPECT_EQ(read_file(prefix_ / "etc/ssl/client.crt"), "old\n");
    // A single recorded call means that the exception from tar came before a plan was made, so no
    // move or removal was tried.
    ASSERT_EQ(sudo_calls().size(), 1u);
    EXPECT_THAT(sudo_calls()[0],
                ::testing::StartsWith("tar -C " + prefix_.string() + " --show-transformed-names"));
}

TEST_F(SudoExtractTest, DotNamedArchiveIsInstalledAndMarkedDirectoriesLeaveNothingBehind) {
    write_file(src_ / "etc/certs.d/registry.test/ca.crt", "ca\n");
    // "sources.list.d" ends in an extension, so tar also creates an empty marked directory for it,
    // the very one that is already occupied below.
    write_file(src_ / "etc/apt/sources.list.d/k4.list", "deb x\n");
    // Left by something else: not empty, so it stays, and the installation still completes.
    write_file(prefix_ / "etc/apt/sources.list.d.__k4_cert_incoming__/foreign", "keep\n");
    const auto archive = root() / "dot.tar.gz";
    kvt_py::process::run({"tar", "-C", src_.string(), "-czf", archive.string(), "."});

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sudo_extract(archive, prefix_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_file(prefix_ / "etc/certs.d/registry.test/ca.crt"), "ca\n");
    EXPECT_EQ(read_file(prefix_ / "etc/apt/sources.list.d/k4.list"), "deb x\n");
    const auto kept = prefix_ / "etc/apt/sources.list.d.__k4_cert_incoming__";
    // The directory that could not be removed and the file in it are the sole leftovers; the
    // marked twins of "certs.d" and "registry.test" were empty and are gone.
    EXPECT_THAT(marked_leftovers(),
                ::testing::UnorderedElementsAre(kept.string(), (kept / "foreign").string()));
    EXPECT_THAT(out,
                HasSubstr("Updating '" + (prefix_ / "etc/certs.d/registry.test/ca.crt").string() + "'."));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("/./")));
    EXPECT_THAT(err, HasSubstr("Error: Could not remove '" + kept.string() + "'; leaving it in place."));
}

}  // namespace
}  // namespace kvt_cert
