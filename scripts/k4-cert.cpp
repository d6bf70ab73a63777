// Entry point of k4-cert: runs the load-time steps and `main`, and turns what reaches the top into the
// exit status and, for failures, one report line on standard error.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

#include "kvt_cert/kvt_cert.hpp"
#include "kvt_cli/argparser.hpp"
#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"

namespace {

int report(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "k4-cert: error: %s\n", message.c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the character type matters (text decoding); loading every category would slow each start.
    std::setlocale(LC_CTYPE, "");
    kvt_cli::interrupt::install_handler();
    kvt_cli::argparser::set_process_arguments(argc, argv);
    try {
        kvt_cert::load();
        kvt_cert::main();
        // A signal that arrived while no program or download was running still ends the run as one.
        kvt_cli::interrupt::check();
        return 0;
    } catch (const kvt_cli::to_user::ExitRequest& request) {
        std::fflush(stdout);
        return request.exit_code;
    } catch (const kvt_cli::interrupt::TerminalInterrupt& interrupt) {
        return report(kvt_cli::interrupt::describe(interrupt.signal));
    } catch (const std::exception& failure) {
        return report(failure.what());
    }
}
