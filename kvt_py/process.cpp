#include "kvt_py/process.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kvt_cli/interrupt.hpp"
#include "kvt_cli/to_user.hpp"

extern char** environ;

namespace kvt_py::process {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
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
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Could not create a pipe: " + errno_text(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
    void open_null(int target, int flags) { posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

bool is_valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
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
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The locale's codeset when it is neither UTF-8 nor the C/POSIX locale's ASCII, else empty.
std::string foreign_codeset() {
    std::string codeset = nl_langinfo(CODESET);
    if (codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" || codeset.empty()) return {};
    return codeset;
}

std::string convert(const std::string& bytes, const std::string& from, const std::string& to) {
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
    while (inleft > 0) {
        char* outp = buffer;
        std::size_t outleft = sizeof buffer;
        std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            throw DecodeError("'" + from + "' codec can't decode byte at position " +
                              std::to_string(static_cast<std::size_t>(inp - in.data())));
        }
    }
    return out;
}

CompletedProcess spawn(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("Cannot run an empty command");
    kvt_cli::to_user::debug("Running: " + join_command(argv));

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
    } else if (options.output == Output::discard) {
        actions.open_null(STDOUT_FILENO, O_WRONLY);
    }
    if (options.error_output == ErrorOutput::drop) {
        err_pipe = make_pipe();
        actions.dup_to(err_pipe.write.get(), STDERR_FILENO);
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

    // The child gets SIGINT with its default action, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, c_argv[0], actions.get(), &attr, c_argv.data(), envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw StartError("Could not run '" + argv[0] + "': " + errno_text(rc));
    }
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();
    // Non-blocking ends, so that a large input cannot block while the program waits for us to read.
    for (const Fd* fd : {&in_pipe.write, &out_pipe.read, &err_pipe.read}) {
        if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }

    std::string output;
    const std::string& input = options.input ? *options.input : std::string();
    std::size_t written = 0;
    if (options.input && input.empty()) in_pipe.write.reset();
    bool interrupted = false;
    // The program gets the terminal interrupt once; this process ends only after the program has.
    auto forward_interrupt = [&] {
        if (kvt_cli::interrupt::pending() && !interrupted) {
            interrupted = true;
            ::kill(pid, SIGINT);
        }
    };
    char buffer[65536];
    // SIGPIPE from a child that stops reading must not end this process.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    while (in_pipe.write.get() >= 0 || out_pipe.read.get() >= 0 || err_pipe.read.get() >= 0) {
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
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                forward_interrupt();
                continue;
            }
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            Fd& fd = *owners[i];
            if (&fd == &in_pipe.write) {
                ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    fd.reset();  // the program closed its input early; the rest is not wanted
                    continue;
                }
                written += static_cast<std::size_t>(n);
                if (written == input.size()) fd.reset();
            } else {
                ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    fd.reset();
                    continue;
                }
                if (&fd == &out_pipe.read) output.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("Could not wait for '" + argv[0] + "': " + errno_text(errno));
        forward_interrupt();
    }
    kvt_cli::interrupt::check();

    CompletedProcess result;
    result.args = argv;
    result.returncode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (options.check && result.returncode != 0) throw CalledProcessError(argv, result.returncode);
    if (options.output == Output::capture_text) {
        result.output = decode(output, options.decoding);
    } else if (options.output == Output::capture_bytes) {
        result.output = std::move(output);
    }
    return result;
}

bool needs_quoting(std::string_view word) {
    if (word.empty()) return true;
    for (char c : word) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("@%+=:,./-_", c) != nullptr;
        if (!safe) return true;
    }
    return false;
}

}  // namespace

CalledProcessError::CalledProcessError(std::vector<std::string> args, int returncode)
    : std::runtime_error("Command '" + join_command(args) + "' returned non-zero exit status " +
                         std::to_string(returncode) + "."),
      args_(std::move(args)),
      returncode_(returncode) {}

CompletedProcess run(const std::vector<std::string>& argv, const RunOptions& options) {
    return spawn(argv, options);
}

CompletedProcess run_shell(const std::string& command, const RunOptions& options) {
    return spawn({"/bin/sh", "-c", command}, options);
}

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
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
        if (!line.empty()) line += ' ';
        line += needs_quoting(word) ? shell_quote(word) : word;
    }
    return line;
}

std::string decode(const std::string& bytes, Decoding decoding) {
    if (decoding == Decoding::locale) {
        std::string codeset = foreign_codeset();
        if (!codeset.empty()) return convert(bytes, codeset, "UTF-8");
    }
    if (!is_valid_utf8(bytes)) throw DecodeError("'utf-8' codec can't decode the captured output: invalid byte sequence");
    return bytes;
}

std::string encode_locale(const std::string& text) {
    if (!is_valid_utf8(text)) throw DecodeError("Text is not valid UTF-8");
    std::string codeset = foreign_codeset();
    if (codeset.empty()) return text;
    return convert(text, "UTF-8", codeset);
}

}  // namespace kvt_py::process
