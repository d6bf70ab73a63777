// Levelled, coloured messages to the user, optionally mirrored to a logger.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvt_cli::to_user {

// Output levels, ordered by value. Equality is identity; there is no conversion from plain numbers.
enum class Level : int { DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// The level whose name equals `name` exactly; throws std::invalid_argument naming the members otherwise.
Level level_from_name(std::string_view name);

// The exit request of `fatal`. Deliberately not a std::exception, so that handlers of ordinary
// failures let it pass; the entry point ends the process with `exit_code`.
struct ExitRequest {
    int exit_code;
};

// Levels of the logging facility behind `_logger`.
enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// Sets up the module state from the environment: colouring notice, TO_USER_LEVEL, logger, also-log.
// Runs once at program start; throws std::invalid_argument when TO_USER_LEVEL names no level.
void load();

bool is_level_active(Level level);
Level get_min_level();
void set_min_level(Level min_active_level);
bool get_also_log();
void set_also_log(bool also_log);

// Colours `text` for the terminal by colour name ("grey", "yellow", "red", "green", "blue"), whether or
// not the stream is a terminal. Without colouring, or without a colour name, the text is unchanged.
std::string colored(std::string_view text, std::optional<std::string_view> color);

// A level operation of a logger: takes one text.
using LoggerFunc = std::function<void(std::string_view)>;

// Writes `content` coloured plus a line end to stdout (or stderr) and flushes, then logs it uncoloured
// through `logger_func` when also-log is set. A failed write or flush does not throw: the stream keeps
// its error indicator (std::ferror), for the end of the program to report.
void print_to_all(std::string_view content, std::optional<std::string_view> color,
                  const LoggerFunc& logger_func, bool to_stderr = false);

void debug(std::string_view text);
void info(std::string_view text);
void always(std::string_view text);
void warn(std::string_view text);
void error(std::string_view text);
void good(std::string_view text);
// Writes "FATAL ERROR: " and `text`, then throws ExitRequest{exit_code}.
[[noreturn]] void fatal(std::string_view text, int exit_code);

// Gives the root logger a standard-error handler at the level matching the minimum output level,
// lowered to INFO (verbose_) or DEBUG (debug_). Each call adds one more handler.
void configure_logger(std::optional<bool> verbose_ = std::nullopt, std::optional<bool> debug_ = std::nullopt);

// The logging facility: named loggers whose records are judged by the root logger's level and written
// by the root logger's handlers.
namespace logging {

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void warning(std::string_view message) const { log(LogLevel::warning, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void critical(std::string_view message) const { log(LogLevel::critical, message); }

  private:
    std::string name_;
};

// The logger of this name; the same object for the same name.
const Logger& get_logger(const std::string& name);
LogLevel root_level();
void set_root_level(LogLevel level);
std::size_t root_handler_count();
// Removes every root handler and restores the root level to warning (for tests).
void reset_root();

}  // namespace logging

// The module's own logger, "kvt_cli.to_user".
const logging::Logger& _logger();

}  // namespace kvt_cli::to_user
