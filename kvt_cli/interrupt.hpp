// The signals that end the tool like an interrupt from the terminal: SIGINT, SIGTERM (a cancelled CI
// job, a shutdown) and SIGHUP (a closed terminal). The handler only records the signal; whoever waits
// for a program or a transfer asks for it, and the failure unwinds like an exception.
#pragma once

#include <csignal>

namespace kvt_cli::interrupt {

// Thrown where an ending signal is noticed. Deliberately not a std::exception, so that handlers of
// ordinary failures let it pass; the entry point reports it and ends with status 1.
struct TerminalInterrupt {
    int signal = SIGINT;  // the signal that arrived first
};

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP (no SA_RESTART, so that blocking waits
// return). A signal that is ignored when the tool starts (nohup, a background job of a script) stays
// ignored, for the tool and for the programs that it runs.
void install_handler();

// SIGINT, SIGTERM and SIGHUP without those that install_handler found ignored: the signals that a
// running program is told of and that it starts with in their default disposition.
sigset_t ending_signals();

// True once one of the ending signals has arrived.
bool pending();

// The first ending signal that arrived, 0 while none has.
int pending_signal();

// Throws TerminalInterrupt when an ending signal has arrived.
void check();

// How the report of the entry point names `signal`: "interrupted", "terminated", "hung up".
const char* describe(int signal);

}  // namespace kvt_cli::interrupt
