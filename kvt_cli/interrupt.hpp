// The terminal interrupt (SIGINT) as a failure that unwinds like an exception.
#pragma once

namespace kvt_cli::interrupt {

// Thrown where an interrupt from the terminal is noticed. Deliberately not a std::exception, so that
// handlers of ordinary failures let it pass; the entry point reports it and ends with status 1.
struct TerminalInterrupt {};

// Installs a SIGINT handler that only records the interrupt (no SA_RESTART, so blocking waits return).
void install_handler();

// True once SIGINT has arrived.
bool pending();

// Throws TerminalInterrupt when SIGINT has arrived.
void check();

}  // namespace kvt_cli::interrupt
