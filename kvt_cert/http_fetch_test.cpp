/*
 * Tests URL encoding, header name comparison and real requests to the loopback address. The
 * requests are meant to fail, by scheme, by refused connection or by interrupt, so no outside
 * server is needed.
 */
#include "kvt_cert/http_fetch.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "kvt_cli/interrupt.hpp"

namespace kvt_cert {
namespace {

using ::testing::HasSubstr;

// Stands in where http_get requires a sink, though no request here gets as far as a body.
const BodySink ignore_body = [](std::string_view) {};

TEST(PercentEncode, KeepsUnreservedCharactersOnly) {
    // "../x/y" keeps its dots but loses its slashes, so a name stays one path segment. The "%" in
    // "100%" is encoded too, or decoding would not give the name back.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"devel-1", "devel-1"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a#b", "a%23b"},
        {"a?b", "a%3Fb"},
        {"a b", "a%20b"},
        {"../x/y", "..%2Fx%2Fy"},
        {"100%", "100%25"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"", ""},
    };
    for (const auto& [name, encoded] : cases) EXPECT_EQ(percent_encode(name), encoded) << name;
}

TEST(HttpHeaders, NamesCompareWithoutCase) {
    HttpHeaders headers{{"ETag", "\"x\""}};
    EXPECT_EQ(headers.count("etag"), 1u);
    EXPECT_EQ(headers.count("ETAG"), 1u);
    EXPECT_EQ(headers.count("E-Tag"), 0u);
}

TEST(HttpGet, RefusesPlainHttpAndReportsConnectionFailures) {
    // The module permits no protocol but https, so this URL must end in an exception.
    EXPECT_THROW(http_get("http://127.0.0.1:9/x", {}, ignore_body), DownloadError);
    try {
        http_get("https://127.0.0.1:9/x", {}, ignore_body);
        ADD_FAILURE() << "no failure";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not fetch 'https://127.0.0.1:9/x': "));
    }
}

// In a child process: the interrupt flag, once raised, stays raised for the rest of the process.
TEST(HttpGetDeathTest, TerminalInterruptEndsAWaitingTransferPromptly) {
    // The child runs in a newly started test binary, not a bare fork, as it creates a thread of
    // its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 means a prompt interrupt; 10 to 13 tell apart a failed set-up, a normal return,
    // a late interrupt and a different exception.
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
                // Leaves time for the request to reach its wait for the TLS answer.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(::getpid(), SIGINT);
            });
            const auto start = std::chrono::steady_clock::now();
            int code = 11;
            try {
                // The port was chosen by the kernel and read back with getsockname(), so parallel
                // runs do not collide.
                http_get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", {},
                         ignore_body);
            } catch (const kvt_cli::interrupt::TerminalInterrupt&) {
                // A steady clock is unaffected by changes of the system time, and the limit lies
                // well under the 30-second connect timeout.
                code = std::chrono::steady_clock::now() - start < std::chrono::seconds(3) ? 0 : 12;
            } catch (const std::exception&) {
                code = 13;
            }
            interrupter.join();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvt_cert
