// Runs programs of the machine: from an argument vector (no shell) or, where asked, a shell string.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvt_py::process {

enum class Output {
    inherit,        // the user sees it; to /dev/null once the tool's own stream is known to be lost
                    // (a failed write, a pipe whose reader went away)
    capture_text,   // captured and decoded strictly (see Decoding)
    capture_bytes,  // captured unchanged
    discard,        // to /dev/null
};

enum class ErrorOutput {
    inherit,  // as Output::inherit
    drop,     // captured and dropped
};

enum class Decoding {
    locale,  // the user's locale: UTF-8 for UTF-8, C and POSIX locales, iconv otherwise
    utf8,    // strict UTF-8 whatever the locale
};

struct RunOptions {
    std::optional<std::string> input{};  // absent: standard input inherited; else written, then closed
    Output output = Output::inherit;
    ErrorOutput error_output = ErrorOutput::inherit;
    Decoding decoding = Decoding::locale;
    bool check = true;  // a non-zero exit status throws CalledProcessError
    // Replaces the whole environment of the program when present.
    std::optional<std::map<std::string, std::string>> env{};
    // The clean-up of what the run made (a marked copy, say): the one kind of program that still starts
    // once an ending signal has arrived.
    bool cleanup = false;
};

struct CompletedProcess {
    std::vector<std::string> args;
    int returncode = 0;    // exit status, or 128 + signal number when killed by a signal
    std::string output{};  // captured standard output (UTF-8 text or raw bytes), else empty
};

// A command that failed its status check.
class CalledProcessError : public std::runtime_error {
  public:
    CalledProcessError(std::vector<std::string> args, int returncode);
    const std::vector<std::string>& args() const { return args_; }
    int returncode() const { return returncode_; }

  private:
    std::vector<std::string> args_;
    int returncode_;
};

// A program that could not be started (not found, not executable).
class StartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Text that is not valid in its encoding; the message names the text (a command's output, a file).
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The exchange with a running program broke off (a failing poll, read or write of its pipes). Raised
// only after the program has ended; the message names the command.
class PipeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs argv[0] found on PATH with the arguments argv[1..], waits for its end. When SIGINT, SIGTERM or
// SIGHUP arrives meanwhile, the program gets the same signal and is awaited, then TerminalInterrupt is
// thrown. Once such a signal has arrived, no program starts: TerminalInterrupt is thrown instead,
// except for a clean-up (RunOptions::cleanup), which is left to end by itself and then throws it.
// Throws StartError, PipeError, CalledProcessError (check on) or DecodeError.
CompletedProcess run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `command` through "/bin/sh -c". Only for the places that need a shell; quote every outside
// value with shell_quote.
CompletedProcess run_shell(const std::string& command, const RunOptions& options = {});

// `word` as one shell word: in single quotes, each inner quote written as '\''.
std::string shell_quote(std::string_view word);

// The command line shown in messages: the words joined by blanks, each quoted when it needs it.
std::string join_command(const std::vector<std::string>& argv);

// `bytes` converted from the codeset `from` to `to` (iconv's names), a character the converter held
// back to the end included. Throws DecodeError, whose message names `source`, for a byte sequence or a
// character without counterpart, and for a pair of codesets that iconv cannot convert.
std::string convert(const std::string& bytes, const std::string& from, const std::string& to,
                    std::string_view source);

// Strict decoding of bytes into UTF-8 text; throws DecodeError, whose message names `source` ("the
// output of 'ls'", "'/etc/x.conf'").
std::string decode(const std::string& bytes, Decoding decoding, std::string_view source = "the text");

// Strict encoding of UTF-8 text into the locale's encoding; throws DecodeError.
std::string encode_locale(const std::string& text);

}  // namespace kvt_py::process
