/*
 * Exercises a download cache: an archive is requested, with the stored entity tag when there is
 * one, handed to an install function, and afterwards kept beside its tag for the next run. Each
 * fixture test lays out cache files and a scripted answer, calls run(), and then compares what was
 * sent, what was installed and what lies on disk. The fixture saves the shared force flag and puts
 * it back, so tests do not affect each other through it. The remaining tests cover header names,
 * loopback connections and temporary files.
 */
#include "kvt_cert/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cert/test_support.hpp"
#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"
#include "kvt_py/process.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

const std::string URL = "https://downloads.test/certs/devel-1.update.tar.gz";

// The cache in a scratch directory, a scripted server answer, and an install function that records
// what it got and what the cache held at that moment.
class DownloadCacheTest : public testing::FakeProgramsTest {
  protected:
    // The base class goes first because the cache directory is created below its root().
    void SetUp() override {
        FakeProgramsTest::SetUp();
        cache_ = root() / "cache/";
        fs::create_directories(cache_);
        old_force_ = _force;
        _force = false;
    }
    void TearDown() override {
        _force = old_force_;
        FakeProgramsTest::TearDown();
    }

    // These names repeat the last path segment of URL, the second with ".etag" added, so they must
    // change together with URL.
    fs::path cache_file() const { return cache_ / "devel-1.update.tar.gz"; }
    fs::path etag_file() const { return cache_ / "devel-1.update.tar.gz.etag"; }

    // Runs the code under test once with both collaborators replaced: the fetch lambda records the
    // headers and returns answer_, the install lambda records its argument. Records pile up in
    // installed_ when a test calls this more than once.
    void run() {
        Fetch fetch = [this](const std::string& url, const HttpHeaders& headers) {
            EXPECT_EQ(url, URL);
            sent_headers_ = headers;
            return answer_;
        };
        InstallFunction install = [this](const fs::path& path) {
            installed_.push_back(read_file(path));
            installed_paths_.push_back(path);
            // An absent cache file gives nullopt, which keeps it apart from a cached file that is
            // empty.
            cache_at_install_ =
                fs::exists(cache_file()) ? std::optional(read_file(cache_file())) : std::nullopt;
            // Thrown after the recording, so even a failing installation leaves its traces in the
            // members.
            if (install_fails_) throw std::runtime_error("install failed");
        };
        download_and_install_file(URL, install, cache_, fetch);
    }

    fs::path cache_;
    HttpResponse answer_;
    HttpHeaders sent_headers_;
    std::vector<std::string> installed_;
    std::vector<fs::path> installed_paths_;
    std::optional<std::string> cache_at_install_;
    bool install_fails_ = false;
    bool old_force_ = false;
};

TEST_F(DownloadCacheTest, FirstDownloadIsUnconditionalInstalledThenCachedWithItsEntityTag) {
    // The header name is lower-case here and "ETag" in other tests; both spellings must be found.
    // The W/ prefix and the quotes belong to the tag and have to reach the tag file.
    answer_ = {200, "archive v1", {{"etag", "W/\"abc-1\""}}};
    run();
    EXPECT_TRUE(sent_headers_.empty());
    EXPECT_THAT(installed_, ::testing::ElementsAre("archive v1"));
    EXPECT_EQ(cache_at_install_, std::nullopt);  // installed before anything is cached
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "W/\"abc-1\"");
    // The entity-tag file is read without sudo on the next run.
    EXPECT_NE(fs::status(etag_file()).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, StoredEntityTagIsSentBackCharacterForCharacter) {
    write_file(cache_file(), "archive v1");
    // The blanks at both ends would disappear if the tag were trimmed on reading, so they show
    // that the file's bytes are sent unchanged.
    write_file(etag_file(), " W/\"abc-1\" ");
    answer_ = {304, "", {}};
    run();
    ASSERT_EQ(sent_headers_.count("If-None-Match"), 1u);
    EXPECT_EQ(sent_headers_.at("If-None-Match"), " W/\"abc-1\" ");
}

TEST_F(DownloadCacheTest, HalfAnEntryGivesAnUnconditionalRequest) {
    // The first round has an archive without a tag, the second a tag without an archive. Sending
    // the lone tag could earn a 304 with no cached archive to fall back on.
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
    // INFO is needed for the message expected below to be printed. WARN is set again after the
    // capture because TearDown here restores nothing but _force.
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::INFO);
    ::testing::internal::CaptureStdout();
    run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    kvt_cli::to_user::set_min_level(kvt_cli::to_user::Level::WARN);
    EXPECT_TRUE(installed_.empty());
    EXPECT_THAT(out, HasSubstr("Nothing new on the server. Not updating anything. Use -f to override."));
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
    // An unchanged archive must not lead to any privileged command.
    EXPECT_TRUE(sudo_calls().empty());
}

TEST_F(DownloadCacheTest, NotModifiedWithForceInstallsTheCachedFile) {
    write_file(cache_file(), "archive v1");
    write_file(etag_file(), "\"e1\"");
    answer_ = {304, "", {}};
    // The same 304 now leads to an installation. Its body is empty, so the content has to come
    // from the cache.
    _force = true;
    ::testing::internal::CaptureStdout();
    run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Comparing the path, not the content, shows that the cache file itself is handed over and not
    // a temporary copy.
    EXPECT_THAT(installed_paths_, ::testing::ElementsAre(cache_file()));
    EXPECT_THAT(out, HasSubstr("Success!"));
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
}

TEST_F(DownloadCacheTest, AnswerWithoutOrWithEmptyEntityTagRemovesTheStoredOne) {
    // A missing tag and an empty one must act alike. If "e1" stayed beside "archive v2", the next
    // request would present the tag of v1 for the bytes of v2.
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
    // Content and tag both differ from the stored pair, so an update of just one of them would
    // show.
    answer_ = {200, "archive v2", {{"ETag", "\"e2\""}}};
    install_fails_ = true;
    // Had the cache taken v2 and "e2" despite the failure, the next run could be answered with 304
    // and would skip the archive that was never installed.
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(read_file(cache_file()), "archive v1");
    EXPECT_EQ(read_file(etag_file()), "\"e1\"");
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, UnexpectedStatusEndsWithStatusFiveAndTheBody) {
    answer_ = {404, "no such archive", {}};
    ::testing::internal::CaptureStderr();
    try {
        run();
        // Reached when run() returns normally; without this line the test would pass although
        // nothing was thrown.
        ADD_FAILURE() << "no exit request";
    } catch (const kvt_cli::to_user::ExitRequest& request) {
        EXPECT_EQ(request.exit_code, 5);
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("FATAL ERROR: Received non-ok status (404): no such archive"));
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_THAT(leftover_temporaries(), ::testing::IsEmpty());
}

TEST_F(DownloadCacheTest, UnexpectedStatusWithUndecodableBodyIsAnOrdinaryFailure) {
    // The bytes FF and FE cannot occur in UTF-8, so the body cannot become part of a message. The
    // expected result is a DecodeError in place of the ExitRequest of the 404 case.
    answer_ = {500, "\xff\xfe", {}};
    EXPECT_THROW(run(), kvt_py::process::DecodeError);
}

TEST(HttpHeaders, NamesCompareWithoutCase) {
    HttpHeaders headers{{"ETag", "\"x\""}};
    EXPECT_EQ(headers.count("etag"), 1u);
    EXPECT_EQ(headers.count("ETAG"), 1u);
    // Case is ignored, but punctuation still counts.
    EXPECT_EQ(headers.count("E-Tag"), 0u);
}

TEST(HttpGet, RefusesPlainHttpAndReportsConnectionFailures) {
    // Both requests aim at loopback port 9, where the test relies on nothing listening.
    EXPECT_THROW(http_get("http://127.0.0.1:9/x", {}), DownloadError);
    try {
        http_get("https://127.0.0.1:9/x", {});
        ADD_FAILURE() << "no failure";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not fetch 'https://127.0.0.1:9/x': "));
    }
}

// In a child process: the interrupt flag, once raised, stays raised for the rest of the process.
TEST(HttpGetDeathTest, TerminalInterruptEndsAWaitingTransferPromptly) {
    // This style starts the test binary afresh for the child instead of merely forking, which
    // suits a statement that creates a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 for a prompt interrupt, 10 for a failed server
    // set-up, 11 for a request that returned, 12 for a late interrupt and 13 for another
    // exception.
    EXPECT_EXIT(
        {
            // A server that takes the connection and never answers the TLS greeting.
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(server, 4) != 0 ||
                ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                std::_Exit(10);
            kvt_cli::interrupt::install_handler();
            std::thread interrupter([] {
                // The pause gives the transfer time to connect and start waiting before the signal
                // arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(::getpid(), SIGINT);
            });
            const auto start = std::chrono::steady_clock::now();
            int code = 11;
            try {
                // The server was bound to port 0, so the kernel picked a free port. getsockname()
                // stored it in network byte order, hence ntohs.
                http_get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", {});
            } catch (const kvt_cli::interrupt::TerminalInterrupt&) {
                // Three seconds is far below the module's connect timeout of 30, so an end within
                // that limit cannot come from the timeout.
                code = std::chrono::steady_clock::now() - start < std::chrono::seconds(3) ? 0 : 12;
            } catch (const std::exception&) {
                code = 13;
            }
            interrupter.join();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TemporaryFiles, AreRemovedWithTheirObjects) {
    fs::path file, dir;
    {
        TemporaryFile f(/*world_readable_mode=*/false);
        f.write("secret");
        file = f.path();
        // No bit for group or others may remain: mode 0600 passes, 0640 fails.
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
        TemporaryDirectory d;
        dir = d.path();
        // A nested file makes the directory non-empty, so removing it has to be recursive.
        write_file(dir / "sub/inner", "x");
    }
    // The inner scope has ended and both destructors have run, which is why the paths were copied
    // out before.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kvt_cert
