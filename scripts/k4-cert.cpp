// Entry point of k4-cert: runs the load-time steps and `main`, and turns what reaches the top into the
// exit status and, for failures, one report line on standard error.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"

namespace {

bool g_reported = false;

// Writes the report line, once: a failed write that ended the run shows again in the last look at
// the streams, and a second line would only repeat it.
int report(const std::string& message) {
    if (g_reported) return 1;
    g_reported = true;
    std::fflush(stdout);
    std::fprintf(stderr, "k4-cert: error: %s\n", message.c_str());
    std::fflush(stderr);
    return 1;
}

int run(int argc, char** argv) {
    kvt_cli::argparser::set_process_arguments(argc, argv);
    try {
        kvt_cert::load();
        kvt_cert::main();
        // A signal that arrived while no program or download was running still ends the run as one.
        kvt_cli::interrupt::check();
        return 0;
    } catch (const kvt_cli::to_user::ExitRequest& request) {
        return request.exit_code;
    } catch (const kvt_cli::interrupt::TerminalInterrupt& interrupt) {
        return report(kvt_cli::interrupt::describe(interrupt.signal));
    } catch (const std::exception& failure) {
        return report(failure.what());
    }
}

// The failure of a stream that did not take everything written to it, after a last flush of what it
// still buffers; nothing when it took it all.
std::optional<std::string> write_failure(std::FILE* stream, bool stream_of_cxx_failed, const char* name) {
    errno = 0;
    const bool flush_failed = std::fflush(stream) != 0;
    const int err = errno;
    if (!flush_failed && !stream_of_cxx_failed && std::ferror(stream) == 0) return std::nullopt;
    std::string failure = std::string("Could not write to standard ") + name;
    if (flush_failed && err != 0) failure += std::string(": ") + std::strerror(err);
    return failure;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the character type matters (text decoding); loading every category would slow each start.
    std::setlocale(LC_CTYPE, "");
    // A reader that went away (`| head`) must not end the tool between two steps of an installation:
    // the failed write is noticed at the end instead. The programs it runs start with the default.
    std::signal(SIGPIPE, SIG_IGN);
    kvt_cli::interrupt::install_handler();
    const int status = run(argc, argv);
    // Output that never arrived makes any way out a failure, a help request included, once the work
    // is done.
    std::cout.flush();
    std::cerr.flush();
    if (auto failure = write_failure(stdout, std::cout.fail(), "output")) return report(*failure);
    if (auto failure = write_failure(stderr, std::cerr.fail(), "error")) return report(*failure);
    return status;
}
