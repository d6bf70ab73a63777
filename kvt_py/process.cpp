#include "kvt_py/process.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kvt_cli/interrupt.hpp"
#include "kvt_py/process_pipe_calls.hpp"

extern char** environ;

namespace kvt_py::process {

namespace {

// A file descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    // release() empties the source before reset() closes the old descriptor, so even a self-move
    // keeps its descriptor open.
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Without an argument this closes the descriptor and leaves -1, which the code below reads as
    // "this end is closed or was never piped".
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps the program from inheriting these descriptors under their own numbers.
    // Otherwise it would hold the write end of its own standard input and never see the end of it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("Could not create a pipe: ") + std::strerror(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    // The copy at `target` does not carry close-on-exec, so it outlives the exec while the
    // original is closed.
    void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
    void open_null(int target, int flags) {
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The offset of the first byte that does not begin a valid UTF-8 sequence, npos when all are valid.
std::size_t first_invalid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The high bits of the lead byte give the length of the sequence, and its remaining low
        // bits start the code point.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is reported at its lead byte.
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed, such as C0 80, which gives 0 in two
        // bytes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return i;
        // Values above 0x10FFFF and the surrogates are not characters in UTF-8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string::npos;
}

// The locale's codeset when it is neither UTF-8 nor the C/POSIX locale's ASCII, else empty.
std::string foreign_codeset() {
    // The answer depends on the locale that setlocale put in force; until such a call it is the C
    // locale.
    std::string codeset = nl_langinfo(CODESET);
    if (codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" || codeset.empty()) return {};
    return codeset;
}

// Blocks the ending signals while a program runs, so that one can arrive only inside ppoll, which
// unblocks them atomically: a signal is never noticed too late to tell the program.
class EndingSignalsBlocked {
  public:
    EndingSignalsBlocked() : ending_(kvt_cli::interrupt::ending_signals()) {
        pthread_sigmask(SIG_BLOCK, &ending_, &previous_);
        // Starts from the caller's mask, so a signal the caller had blocked for its own reasons
        // stays blocked during the wait, unless it is one of the ending signals.
        waiting_ = previous_;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            if (sigismember(&ending_, signal)) sigdelset(&waiting_, signal);
        }
    }
    ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

    const sigset_t& ending() const { return ending_; }
    // The caller's mask without the ending signals: the mask to wait with and the program's own.
    const sigset_t& waiting() const { return waiting_; }

  private:
    sigset_t ending_;
    sigset_t previous_;
    sigset_t waiting_;
};

// SIGPIPE from a program that stops reading its input must not end this process.
class BrokenPipeIgnored {
  public:
    BrokenPipeIgnored() {
        struct sigaction ignore {};
        // With the signal ignored, a write to a closed pipe returns EPIPE, which the exchange loop
        // treats as the program's choice to stop reading.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~BrokenPipeIgnored() { sigaction(SIGPIPE, &previous_, nullptr); }
    BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
    BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

  private:
    struct sigaction previous_ {};
};

// Sends `signal` to `pid` from a short-lived process in a process group of its own. The programs share
// the tool's process group (so that sudo can prompt and a Ctrl-C reaches them), and sudo may refuse to
// relay a signal sent from that group: its guard against a command that signals its own group.
void send_from_own_group(pid_t pid, int signal) {
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::setpgid(0, 0);
        ::kill(pid, signal);
        ::_exit(0);
    }
    // Without a helper the signal is sent directly, from the shared process group.
    if (helper < 0) {
        ::kill(pid, signal);
        return;
    }
    // Reaps the helper, so that it does not stay behind as a zombie.
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// How a run ended, before its status is judged.
struct Ending {
    int status = 0;
    std::string output;
    std::optional<std::string> failure;  // the exchange with the program broke off
};

// Exchanges input and output with the started program `pid` until its pipes are closed, then awaits
// it. The program is told of an ending signal once, unless it was started after one had arrived
// (only a clean-up on the way out is), and always awaited.
Ending exchange_and_await(pid_t pid, const std::vector<std::string>& argv, const RunOptions& options,
                          const EndingSignalsBlocked& signals, bool started_after_signal, Pipe& in_pipe,
                          Pipe& out_pipe, Pipe& err_pipe) {
    const detail::PipeCalls& calls = detail::pipe_calls();
    Ending ending;
    bool told = false;
    // Called at the start of each round of both loops below: a signal makes ppoll return EINTR,
    // the loop starts over, and the signal is passed on here.
    auto tell_once = [&] {
        if (told || started_after_signal || !kvt_cli::interrupt::pending()) return;
        told = true;
        send_from_own_group(pid, kvt_cli::interrupt::pending_signal());
    };
    // Records the failure instead of throwing, because the program still has to be awaited. The
    // exchange loop stops on it, and run throws it later.
    auto fail = [&](const char* what, int err) {
        ending.failure =
            std::string("Could not ") + what + " '" + join_command(argv) + "': " + std::strerror(err);
    };

    // The conditional yields a temporary copy whose life the reference extends to the end of the
    // function.
    const std::string& input = options.input ? *options.input : std::string();
    std::size_t written = 0;
    // Input that is present but empty closes the pipe at once, so the program meets the end of its
    // input right away.
    if (options.input && input.empty()) in_pipe.write.reset();
    char buffer[65536];
    BrokenPipeIgnored broken_pipe_ignored;
    while (!ending.failure &&
           (in_pipe.write.get() >= 0 || out_pipe.read.get() >= 0 || err_pipe.read.get() >= 0)) {
        tell_once();
        // fds and owners run in parallel and are rebuilt each round from the ends still open. Once
        // the input is finished, for example, entry 0 is standard output if that is captured.
        pollfd fds[3];
        nfds_t count = 0;
        Fd* owners[3];
        if (in_pipe.write.get() >= 0) {
            fds[count] = {in_pipe.write.get(), POLLOUT, 0};
            owners[count++] = &in_pipe.write;
        }
        if (out_pipe.read.get() >= 0) {
            fds[count] = {out_pipe.read.get(), POLLIN, 0};
            owners[count++] = &out_pipe.read;
        }
        if (err_pipe.read.get() >= 0) {
            fds[count] = {err_pipe.read.get(), POLLIN, 0};
            owners[count++] = &err_pipe.read;
        }
        // The ending signals are unblocked just for the length of this call. There is no time
        // limit.
        if (calls.ppoll(fds, count, nullptr, &signals.waiting()) < 0) {
            if (errno != EINTR && errno != EAGAIN) fail("wait for the pipes of", errno);
            continue;
        }
        for (nfds_t i = 0; i < count && !ending.failure; ++i) {
            // Hang-ups and errors set revents too. They need no case of their own, since the read
            // or write that follows reports them.
            if (fds[i].revents == 0) continue;
            Fd& fd = *owners[i];
            if (&fd == &in_pipe.write) {
                // The pipe may take just a part: if 65536 of 100000 bytes go through, the next
                // write starts at offset 65536 with 34464 left.
                const ssize_t n = calls.write(fd.get(), input.data() + written, input.size() - written);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0 && errno != EPIPE) {
                    fail("write the input of", errno);
                } else if (n <= 0) {
                    fd.reset();  // the program closed its input early; the rest is not wanted
                } else {
                    written += static_cast<std::size_t>(n);
                    // Closing the pipe after the last byte is what tells the program that its
                    // input has ended.
                    if (written == input.size()) fd.reset();
                }
            } else {
                const ssize_t n = calls.read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0) {
                    fail("read the output of", errno);
                } else if (n == 0) {
                    fd.reset();
                } else if (&fd == &out_pipe.read) {
                    // Bytes from standard error match no branch and are dropped. They are still
                    // read, since a full pipe would block the program.
                    ending.output.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
    // After a failure the program finds its pipes closed, as if its reader had gone away.
    in_pipe.write.reset();
    out_pipe.read.reset();
    err_pipe.read.reset();

    // This descriptor becomes readable when the program ends, so one ppoll can wait for that end
    // and for a signal. If the call fails, the loop falls back to looking at intervals.
    const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        tell_once();
        if (exited.get() >= 0) {
            pollfd fd{exited.get(), POLLIN, 0};
            const int n = ::ppoll(&fd, 1, nullptr, &signals.waiting());
            if (n > 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        } else {
            // Without a descriptor for the program's end, look at it every 50 ms.
            const pid_t reaped = ::waitpid(pid, &ending.status, WNOHANG);
            // The program is already reaped here, so the waitpid after the loop must not run: it
            // would find no such child and throw.
            if (reaped == pid) return ending;
            if (reaped < 0 && errno != EINTR) break;
            // A ppoll without descriptors is a sleep that an ending signal can cut short.
            const timespec pause{0, 50'000'000};
            ::ppoll(nullptr, 0, &pause, &signals.waiting());
        }
    }
    while (::waitpid(pid, &ending.status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("Could not wait for '" + join_command(argv) +
                                     "': " + std::strerror(errno));
        }
    }
    return ending;
}

// Whether what a program writes to this inherited stream can no longer reach anybody: a write of the
// tool's own to it failed, or it is a pipe whose reader went away. A program that the user no longer
// sees must not fail (an "OK" into a closed pipe) because the user stopped reading.
bool unreachable(std::FILE* stream, int fd) {
    if (std::ferror(stream)) return true;
    pollfd writer{fd, 0, 0};  // POLLERR comes whatever the events asked for
    return ::poll(&writer, 1, 0) == 1 && (writer.revents & POLLERR) != 0;
}

bool needs_quoting(std::string_view word) {
    // An empty word has to be shown as '', or it would vanish from the line.
    if (word.empty()) return true;
    for (char c : word) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("@%+=:,./-_", c) != nullptr;
        if (!safe) return true;
    }
    return false;
}

}  // namespace

// One table serves the whole process, and it is handed out by reference, so a change to it also
// holds for later runs.
detail::PipeCalls& detail::pipe_calls() {
    static PipeCalls calls;
    return calls;
}

// The base class is initialized first, so the message is built from `args` before it is moved into
// args_.
CalledProcessError::CalledProcessError(std::vector<std::string> args, int returncode)
    : std::runtime_error("Command '" + join_command(args) + "' returned non-zero exit status " +
                         std::to_string(returncode) + "."),
      args_(std::move(args)),
      returncode_(returncode) {}

CompletedProcess run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("Cannot run an empty command");

    SpawnActions actions;
    Pipe in_pipe, out_pipe, err_pipe;
    if (options.input) {
        in_pipe = make_pipe();
        actions.dup_to(in_pipe.read.get(), STDIN_FILENO);
    }
    bool capture = options.output == Output::capture_text || options.output == Output::capture_bytes;
    if (capture) {
        out_pipe = make_pipe();
        actions.dup_to(out_pipe.write.get(), STDOUT_FILENO);
    } else if (options.output == Output::discard || unreachable(stdout, STDOUT_FILENO)) {
        actions.open_null(STDOUT_FILENO, O_WRONLY);
    }
    if (options.error_output == ErrorOutput::drop) {
        err_pipe = make_pipe();
        actions.dup_to(err_pipe.write.get(), STDERR_FILENO);
    } else if (unreachable(stderr, STDERR_FILENO)) {
        actions.open_null(STDERR_FILENO, O_WRONLY);
    }

    std::vector<char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> c_env;
    char** envp = environ;
    if (options.env) {
        for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
        for (auto& e : env_strings) c_env.push_back(e.data());
        c_env.push_back(nullptr);
        envp = c_env.data();
    }

    Ending ending;
    {
        const EndingSignalsBlocked signals;
        // Asked with the signals blocked, so that one arriving from now on reaches the program.
        const bool started_after_signal = kvt_cli::interrupt::pending();
        // The user asked the run to end: a sudo tar or apt-key del must not start after that.
        if (started_after_signal && !options.cleanup) kvt_cli::interrupt::check();
        // The program starts with the ending signals and SIGPIPE in their default disposition and
        // unblocked, whatever this process does with them.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults = signals.ending();
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &signals.waiting());
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, c_argv[0], actions.get(), &attr, c_argv.data(), envp);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            throw StartError("Could not run '" + argv[0] + "': " + std::strerror(rc));
        }
        in_pipe.read.reset();
        out_pipe.write.reset();
        err_pipe.write.reset();
        // Non-blocking ends, so that a large input cannot block while the program waits for us to read.
        for (const Fd* fd : {&in_pipe.write, &out_pipe.read, &err_pipe.read}) {
            if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        }
        ending = exchange_and_await(pid, argv, options, signals, started_after_signal, in_pipe, out_pipe,
                                    err_pipe);
    }
    kvt_cli::interrupt::check();
    if (ending.failure) throw PipeError(*ending.failure);

    CompletedProcess result;
    result.args = argv;
    const int status = ending.status;
    result.returncode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (options.check && result.returncode != 0) throw CalledProcessError(argv, result.returncode);
    if (options.output == Output::capture_text) {
        result.output = decode(ending.output, options.decoding, "the output of '" + join_command(argv) + "'");
    } else if (options.output == Output::capture_bytes) {
        result.output = std::move(ending.output);
    }
    return result;
}

CompletedProcess run_shell(const std::string& command, const RunOptions& options) {
    // The command travels as a single argument, so it needs no quoting here, and messages show it
    // behind /bin/sh -c.
    return run({"/bin/sh", "-c", command}, options);
}

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string join_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) {
        // An empty word is written as '', so after the first word the line is not empty and the
        // blank is added.
        if (!line.empty()) line += ' ';
        line += needs_quoting(word) ? shell_quote(word) : word;
    }
    return line;
}

std::string convert(const std::string& bytes, const std::string& from, const std::string& to,
                    std::string_view source) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw DecodeError("Cannot convert text from " + from + " to " + to);
    }
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
    std::string out;
    std::string in = bytes;
    char* inp = in.data();
    std::size_t inleft = in.size();
    char buffer[4096];
    // `buffer` is emptied into `out` after each call, so a full one (false) only means calling again.
    const auto step = [&](char** input, std::size_t* input_left) {
        char* outp = buffer;
        std::size_t outleft = sizeof buffer;
        const std::size_t rc = iconv(cd, input, input_left, &outp, &outleft);
        const int error = errno;
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) return true;
        if (error == E2BIG) return false;
        const std::string position = std::to_string(static_cast<std::size_t>(inp - in.data()));
        throw DecodeError(to == "UTF-8" ? "'" + from + "' codec can't decode " + std::string(source) +
                                              ": invalid byte sequence at position " + position
                                        : "'" + to + "' codec can't encode " + std::string(source) +
                                              ": no such character at position " + position);
    };
    while (inleft > 0) step(&inp, &inleft);
    // A converter may hold the last character back to see whether a combining mark follows (Ê under
    // BIG5-HKSCS), or end in a shift state: only the flush without input writes that out.
    while (!step(nullptr, nullptr)) {
    }
    return out;
}

std::string decode(const std::string& bytes, Decoding decoding, std::string_view source) {
    if (decoding == Decoding::locale) {
        std::string codeset = foreign_codeset();
        // Text from a foreign codeset is checked by iconv during the conversion and skips the
        // UTF-8 check below.
        if (!codeset.empty()) return convert(bytes, codeset, "UTF-8", source);
    }
    if (const std::size_t invalid = first_invalid_utf8(bytes); invalid != std::string::npos) {
        throw DecodeError("'utf-8' codec can't decode " + std::string(source) +
                          ": invalid byte sequence at position " + std::to_string(invalid));
    }
    return bytes;
}

std::string encode_locale(const std::string& text) {
    // Checked even when no conversion follows, so invalid text is refused in a UTF-8 locale as
    // well.
    if (first_invalid_utf8(text) != std::string::npos) throw DecodeError("Text is not valid UTF-8");
    std::string codeset = foreign_codeset();
    if (codeset.empty()) return text;
    return convert(text, "UTF-8", codeset, "the text");
}

}  // namespace kvt_py::process
