#include "kvt_cli/interrupt.hpp"

#include <csignal>

namespace kvt_cli::interrupt {

namespace {
volatile std::sig_atomic_t g_pending = 0;

extern "C" void on_sigint(int) { g_pending = 1; }
}  // namespace

void install_handler() {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns with EINTR and notices the interrupt
    sigaction(SIGINT, &action, nullptr);
}

bool pending() { return g_pending != 0; }

void check() {
    if (g_pending) throw TerminalInterrupt{};
}

}  // namespace kvt_cli::interrupt
