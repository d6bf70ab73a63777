/*
 * Runs download_and_install_file against a scratch cache directory and a scripted server, then
 * checks what was installed, what the cache holds and which sudo commands ran. A test plants cache
 * and tag files as needed, sets answer_ and calls run(), which passes in a scripted Fetch and a
 * recording InstallFunction. The request headers, the installed content and the cache's state at
 * installation stay in the fixture's fields for the checks. These are not reset between two runs
 * in one test: installed_ grows, while sent_headers_ holds the latest request.
 */
#include "kvt_cert/download_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kvt_cert/archive.hpp"
#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/test_support.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::permissions;
using testing::read_file;
using testing::write_file;

// The cache file is named after the text behind the last slash, here "devel-1.update.tar.gz".
// cache_file() and etag_file() repeat that name, so they must change together with it.
const std::string URL = "https://downloads.test/certs/devel-1.update.tar.gz";
// Suffix of the copies made beside their destination before the rename; the expected commands and
// the failing cp script are built from it.
const std::string MARK(temp_extension);

// What the scripted server answers.
struct Answer {
    long status = 0;
    std::string body;
    HttpHeaders headers;
};

// The cache in a scratch directory, a scripted server answer whose body arrives in small pieces, and an
// install function that records what it got and what the cache held at that moment.
class DownloadCacheTest : public testing::FakeProgramsTest {
  protected:
    void SetUp() override {
        FakeProgramsTest::SetUp();
        cache_ = root() / "cache/";
        fs::create_directories(cache_);
        old_force_ = _force;
        // _force is a global that the tested code reads, so it is saved first and then cleared: a
        // 304 answer installs nothing unless a test asks for it.
        _force = false;
    }
    void TearDown() override {
        _force = old_force_;
        FakeProgramsTest::TearDown();
    }

    fs::path cache_file() const { return cache_ / "devel-1.update.tar.gz"; }
    fs::path etag_file() const { return cache_ / "devel-1.update.tar.gz.etag"; }

    void run() {
        run_with([this](const std::string& url, const HttpHeaders& headers, const BodySink& body) {
            EXPECT_EQ(url, URL);
            sent_headers_ = headers;
            // "archive v1" arrives as pieces of 3, 3, 3 and 1 bytes, as substr stops at the end of
            // the text. An empty body never reaches the sink.
            for (std::size_t at = 0; at < answer_.body.size(); at += 3)
                body(std::string_view(answer_.body).substr(at, 3));
            return HttpResponse{answer_.status, answer_.headers};
        });
    }

    void run_with(const Fetch& fetch) {
        InstallFunction install = [this](const fs::path& path) {
            // The content is read during the call because after a 200 answer the path names a
            // temporary file that is gone once run() returns.
            installed_.push_back(read_file(path));
            installed_paths_.push_back(path);
            // nullopt means that no cache file existed, which an empty string could not tell apart
            // from an empty file.
            cache_at_install_ =
                fs::is_regular_file(cache_file()) ? std::optional(read_file(cache_file())) : std::nullopt;
            // Thrown last, so that a failing installation is recorded too.
            if (install_fails_) throw std::runtime_error("install failed");
        };
        download_and_install_file(URL, install, cache_, fetch);
    }

    fs::path cache_;
    Answer answer_;
    HttpHeaders sent_headers_;
    std::vector<std::string> installed_;
    std::vector<fs::path> installed_paths_;
    std::optional<std::string> cache_at_install_;
    bool install_fails_ = false;
    bool old_force_ = false;
};

TEST_F(DownloadCacheTest, FirstDownloadIsUnconditionalInstalledThenCachedWithItsEntityTag) {
    // The header name is in lower case on purpose: the lookup of "ETag" must find it through
    // HeaderNameLess.
    answer_ = {200, "archive v1", {{"etag", "W/\"abc-1\""}}};
    run();
    EXPECT_TRUE(sent_headers_.empty());
    EXPECT_THAT(installed_, ::testing::ElementsAre("archive v1"));
    EXPECT_EQ(cache_at_install_, std::nullopt);  // installed before anything is cached
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "W/\"abc-1\"");
    // Both are copied beside their place and renamed onto it; no tag may stand beside other content,
    // so the old one goes just before the archive's rename. The archive stays private, the tag is read
    // without sudo on the next run.
    const std::string cache_marked = cache_file().string() + MARK;
    const std::string etag_marked = etag_file().string() + MARK;
    const std::string temporary =
        "cp --remove-destination --preserve=mode -T " + tmp().string() + "/k4-cert-";
    using ::testing::AllOf;
    using ::testing::EndsWith;
    using ::testing::StartsWith;
    // The full list in its order. The temporary files' names vary, so the two cp calls are matched
    // by their start and end only.
    EXPECT_THAT(sudo_calls(),
                ::testing::ElementsAre(AllOf(StartsWith(temporary), EndsWith(" " + cache_marked)),
                                       "rm -f " + etag_file().string(),
                                       "mv -T " + cache_marked + " " + cache_file().string(),
                                       AllOf(StartsWith(temporary), EndsWith(" " + etag_marked)),
                                       "mv -T " + etag_marked + " " + etag_file().string()));
    EXPECT_EQ(permissions(cache_file()), 0600u);
    EXPECT_EQ(permissions(etag_file()), 0644u);
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, ReplacedCacheFileKeepsItsModeAndTheTagBecomesReadable) {
    write_file(cache_file(), "archive v1");
    ::chmod(cache_file().c_str(), 0640);
    write_file(etag_file(), "\"e1\"");
    ::chmod(etag_file().c_str(), 0600);  // left by a run under umask 077
    answer_ = {200, "archive v2", {{"ETag", "\"e2\""}}};
    ::testing::internal::CaptureStdout();
    run();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(cache_file()), "archive v2");
    // The existing archive keeps its 0640, where a new one would get 0600. The tag goes from 0600
    // to 0644 whatever it had before, or the next run could not read it without sudo.
    EXPECT_EQ(permissions(cache_file()), 0640u);
    EXPECT_EQ(read_file(etag_file()), "\"e2\"");
    EXPECT_EQ(permissions(etag_file()), 0644u);
}

// An entity tag is bytes: neither decoded nor re-encoded on its way from the answer to the file and
// back into the next request.
TEST_F(DownloadCacheTest, EntityTagBytesGoBackAsTheyCame) {
    // The byte E9 followed by a quote is not valid UTF-8, so decoding on the way would fail or
    // change the tag.
    const std::string tag = "\"caf\xe9\"";
    answer_ = {200, "archive v1", {{"ETag", tag}}};
    ::testing::internal::CaptureStdout();
    run();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(etag_file()), tag);
    // The first run left both the cache file and the tag, which is what makes the second request
    // conditional.
    answer_ = {304, "", {}};
    run();
    ASSERT_EQ(sent_headers_.count("If-None-Match"), 1u);
    EXPECT_EQ(sent_headers_.at("If-None-Match"), tag);
}

TEST_F(DownloadCacheTest, EntityTagWithLineBreakOrNulIsNeitherSentNorStored) {
    // The length 5 is needed for the last tag: without it the string would end at the NUL and hold
    // only the quote and the "a".
    for (const std::string& tag :
         {std::string("\"a\rb\""), std::string("\"a\nb\""), std::string("\"a\0b\"", 5)}) {
        write_file(cache_file(), "archive v1");
        write_file(etag_file(), tag);
        answer_ = {304, "", {}};
        run();
        EXPECT_TRUE(sent_headers_.empty()) << tag;

        // The second half tests the received tag. A valid old tag is planted to show that it goes
        // even when the new one cannot take its place.
        write_file(etag_file(), "\"e1\"");
        answer_ = {200, "archive v2", {{"ETag", tag}}};
        ::testing::internal::CaptureStdout();
        run();
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(fs::exists(etag_file())) << tag;
        EXPECT_THAT(sudo_calls(), ::testing::Contains("rm -f " + etag_file().string())) << tag;
        EXPECT_THAT(sudo_calls(), ::testing::Not(::testing::Contains(HasSubstr(".etag" + MARK)))) << tag;
    }
}

TEST_F(DownloadCacheTest, FolderAtTheCacheFilePathFailsTheStoreAndStaysEmpty) {
    // A folder is not a regular file, so it does not count as cached and the download is installed
    // before the store fails. The -T of mv matters here: without it, mv would put the archive into
    // the folder and report success.
    fs::create_directories(cache_file());
    answer_ = {200, "archive v1", {{"ETag", "\"e1\""}}};
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(run(), kvt_py::process::CalledProcessError);
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(installed_, ::testing::ElementsAre("archive v1"));
    EXPECT_TRUE(fs::is_empty(cache_file()));
    EXPECT_FALSE(fs::exists(cache_file().string() + MARK));
    EXPECT_FALSE(fs::exists(etag_file()));
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

// A failure between storing the archive and storing its tag (here the tag's copy) leaves the new
// archive without a tag, so the next request is unconditional instead of carrying the old tag.
TEST_F(DownloadCacheTest, FailedStoreOfTheTagLeavesNoTagBesideTheNewContent) {
    write_file(cache_file(), "archive v1");
    write_file(etag_file(), "\"e1\"");
    // The loop leaves the last argument, the destination, in dst. Only the copy of the tag fails;
    // the archive's copy goes on to the real cp.
    add_program(
        "cp", "for a; do dst=$a; done\ncase $dst in *.etag" + MARK + ") exit 1;; esac\nexec /bin/cp \"$@\"");
    answer_ = {200, "archive v2", {{"ETag", "\"e2\""}}};
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(run(), kvt_py::process::CalledProcessError);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(cache_file()), "archive v2");
    EXPECT_FALSE(fs::exists(etag_file()));
    EXPECT_FALSE(fs::exists(etag_file().string() + MARK));

    fs::remove(bin() / "cp");
    answer_ = {200, "archive v2", {{"ETag", "\"e2\""}}};
    ::testing::internal::CaptureStdout();
    run();
    ::testing::internal::GetCapturedStdout();
    // The cache file is there but its tag is not, so the server sends the whole archive again and
    // the tag can be stored this time.
    EXPECT_TRUE(sent_headers_.empty());
    EXPECT_EQ(read_file(etag_file()), "\"e2\"");
}

TEST_F(DownloadCacheTest, StoredEntityTagIsSentBackCharacterForCharacter) {
    write_file(cache_file(), "archive v1");
    // The blanks around the tag must survive: values are trimmed when an answer's headers are
    // read, not when the stored file is.
    write_file(etag_file(), " W/\"abc-1\" ");
    answer_ = {304, "", {}};
    run();
    ASSERT_EQ(sent_headers_.count("If-None-Match"), 1u);
    EXPECT_EQ(sent_headers_.at("If-None-Match"), " W/\"abc-1\" ");
}

TEST_F(DownloadCacheTest, HalfAnEntryGivesAnUnconditionalRequest) {
    // A tag without its cache file must not be sent either: a 304 answer to it would leave nothing
    // to install.
    for (bool with_cache_file : {true, false}) {
        fs::remove(cache_file());
        fs::remove(etag_file());
        write_file(with_cache_file ? cache_file() : etag_file(), "x");
        answer_ = {304, "", {}};
        run();
        EXPECT_TRUE(sent_headers_.empty()) << with_cache_file;
    }
}

TEST_F(DownloadCacheTest, NotModifiedWithoutForceInstallsNothingAndKeepsCache) {
    write_file(cache_file(), "archive v1");
    write_file(etag_file(), "\"e1\"");
    answer_ = {304, "", {}};
    // The message goes out at INFO level and would not be seen at the WARN level that is set again
    // after the run.
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
    ::testing::internal::CaptureStdout();
    run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::WARN);
    EXPECT_TRUE(installed_.empty());
    EXPECT_THAT(out, HasSubstr("Nothing new on the server. Not updating anything. Use -f to override."));
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
    EXPECT_TRUE(sudo_calls().empty());
}

TEST_F(DownloadCacheTest, NotModifiedWithForceInstallsTheCachedFile) {
    write_file(cache_file(), "archive v1");
    write_file(etag_file(), "\"e1\"");
    answer_ = {304, "", {}};
    _force = true;
    ::testing::internal::CaptureStdout();
    run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The path must be the cache file itself; the temporary file holds just the empty body of the
    // 304 answer.
    EXPECT_THAT(installed_paths_, ::testing::ElementsAre(cache_file()));
    EXPECT_THAT(out, HasSubstr("Success!"));
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
}

// A server, or a proxy before it, that answers 304 to a request without a tag.
TEST_F(DownloadCacheTest, NotModifiedWithNothingCachedInstallsNothingAndFailsOnlyWithForce) {
    answer_ = {304, "", {}};
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
    for (const bool force : {true, false}) {
        _force = force;
        ::testing::internal::CaptureStdout();
        if (force) {
            try {
                run();
                ADD_FAILURE() << "no failure";
            } catch (const DownloadError& e) {
                EXPECT_EQ(std::string(e.what()), "The server reported nothing new for '" + URL +
                                                     "', but nothing is cached at '" + cache_file().string() +
                                                     "'");
            }
        } else {
            run();
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Without force the run ends normally with the message; with force the exception comes
        // before any message.
        EXPECT_EQ(out.find("Nothing new on the server. Not updating anything.") != std::string::npos, !force);
        EXPECT_TRUE(installed_.empty()) << force;
        EXPECT_TRUE(sudo_calls().empty()) << force;
        EXPECT_FALSE(fs::exists(cache_file())) << force;
    }
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::WARN);
}

TEST_F(DownloadCacheTest, AnswerWithoutOrWithEmptyEntityTagRemovesTheStoredOne) {
    // A missing and an empty tag end the store at the same place: after the content was replaced
    // and the old tag removed.
    for (const HttpHeaders& headers : {HttpHeaders{}, HttpHeaders{{"ETag", ""}}}) {
        write_file(cache_file(), "archive v1");
        write_file(etag_file(), "\"e1\"");
        answer_ = {200, "archive v2", headers};
        ::testing::internal::CaptureStdout();
        run();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_file(cache_file()), "archive v2");
        EXPECT_FALSE(fs::exists(etag_file()));
    }
}

TEST_F(DownloadCacheTest, FailedInstallationLeavesTheCacheAsItWas) {
    write_file(cache_file(), "archive v1");
    write_file(etag_file(), "\"e1\"");
    answer_ = {200, "archive v2", {{"ETag", "\"e2\""}}};
    install_fails_ = true;
    EXPECT_THROW(run(), std::runtime_error);
    // The store comes after the installation, so its failure leaves the old pair. With "e2"
    // already stored, the next request could get a 304 and "archive v2" would not be installed.
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, UnexpectedStatusEndsWithStatusFiveAndTheBody) {
    answer_ = {404, "no such archive", {}};
    ::testing::internal::CaptureStderr();
    try {
        run();
        ADD_FAILURE() << "no exit request";
    } catch (const kvt_cli::to_user::ExitRequest& request) {
        // fatal leaves by throwing ExitRequest, so destructors still run and the temporary file is
        // removed, as checked below.
        EXPECT_EQ(request.exit_code, 5);
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("FATAL ERROR: Received non-ok status (404): no such archive"));
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, UnexpectedStatusWithUndecodableBodyIsAnOrdinaryFailure) {
    // The byte FF never occurs in UTF-8, so decoding throws before fatal is reached.
    answer_ = {500, "\xff\xfe", {}};
    EXPECT_THROW(run(), kvt_py::process::DecodeError);
}

// The second field of statm is the resident set in pages, hence the multiplication by the page
// size.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST_F(DownloadCacheTest, BodyStreamsIntoTheFileWithoutGrowingMemory) {
    constexpr std::size_t piece_size = 16 * 1024, pieces = 4096;  // 64 MiB, as libcurl hands it over
    long grown = 0;
    ::testing::internal::CaptureStdout();
    run_with([&](const std::string&, const HttpHeaders&, const BodySink& body) {
        std::string piece(piece_size, 'x');
        // Measured after the piece is allocated, and again before fetch returns: the install
        // function later reads all 64 MiB into installed_, which must not count.
        const long before = resident_bytes();
        for (std::size_t i = 0; i < pieces; ++i) {
            // The first byte changes from piece to piece, so the content shows where a piece
            // landed: the last one, number 4095, starts with "n" (4095 % 26 = 13).
            piece.front() = static_cast<char>('a' + i % 26);
            body(piece);
        }
        grown = resident_bytes() - before;
        return HttpResponse{200, {}};
    });
    ::testing::internal::GetCapturedStdout();
    // 8 MiB is an eighth of the body: room for unrelated growth, but far too little for a body
    // collected in memory.
    EXPECT_LT(grown, 8L << 20);
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(installed_[0].size(), piece_size * pieces);
    EXPECT_EQ(installed_[0][piece_size * (pieces - 1)], static_cast<char>('a' + (pieces - 1) % 26));
    EXPECT_EQ(read_file(cache_file()), installed_[0]);
}

TEST_F(DownloadCacheTest, WriteErrorWhileStreamingIsAFailureNamingTheFile) {
    answer_ = {200, std::string(64 * 1024, 'x'), {{"ETag", "\"e1\""}}};
    try {
        // The body of 64 KiB exceeds the limit of 16 KiB, so writing fails part way. The limit is
        // an object inside the try block and has ended when the checks run.
        const testing::FileSizeLimit limit(16 * 1024);
        run();
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Cannot write '" + tmp().string() + "/k4-cert-"));
    }
    // The sink's exception comes out of the fetch, so the status 200 is never looked at.
    EXPECT_TRUE(installed_.empty());
    EXPECT_TRUE(sudo_calls().empty());
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kvt_cert
