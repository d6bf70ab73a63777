/*
 * Catches the ending signals by noting the first one in a flag, which waiting code reads through
 * pending or turns into an exception with check. Signals found ignored at installation are left
 * alone and drop out of ending_signals. Nothing here clears the flag, so check keeps throwing once
 * a signal has arrived.
 */
#include "kvt_cli/interrupt.hpp"

namespace kvt_cli::interrupt {

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_signal = 0;
// Ending signals that were ignored when the handler was installed.
sigset_t g_ignored;
bool g_installed = false;

extern "C" void on_signal(int signal) {
    // Later signals do not overwrite the first: SIGTERM followed by SIGINT still reports SIGTERM.
    if (g_signal == 0) g_signal = signal;
}

}  // namespace

void install_handler() {
    sigemptyset(&g_ignored);
    for (int signal : ENDING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            sigaddset(&g_ignored, signal);
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns with EINTR and notices the signal
        sigaction(signal, &action, nullptr);
    }
    g_installed = true;
}

sigset_t ending_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : ENDING_SIGNALS) {
        // Before installation g_ignored has not been filled, so all three signals are returned.
        if (!g_installed || !sigismember(&g_ignored, signal)) sigaddset(&signals, signal);
    }
    return signals;
}

bool pending() { return g_signal != 0; }

int pending_signal() { return g_signal; }

void check() {
    if (g_signal != 0) throw TerminalInterrupt{g_signal};
}

const char* describe(int signal) {
    switch (signal) {
        case SIGTERM:
            return "terminated";
        case SIGHUP:
            return "hung up";
        default:
            return "interrupted";
    }
}

}  // namespace kvt_cli::interrupt
