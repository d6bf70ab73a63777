#include "kvt_cli/to_user.hpp"

#include <fmt/color.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

namespace kvt_cli::to_user {

namespace {

// Set by the build from its colour option, 0 or 1.
constexpr bool kWithColor = K4_CERT_WITH_COLOR;

constexpr std::array<Level, 4> kLevels{Level::DEBUG, Level::INFO, Level::WARN, Level::ERROR};

Level g_min_active_level = Level::WARN;
bool g_also_log = false;

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return spdlog::level::debug;
        case LogLevel::info:
            return spdlog::level::info;
        case LogLevel::warning:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
        case LogLevel::critical:
            return spdlog::level::critical;
    }
    return spdlog::level::warn;
}

// The root logger: its level judges every record, its handlers write them. Like the usual
// hierarchical logging facilities it starts at warning with no handler, so records go nowhere.
struct Root {
    LogLevel level = LogLevel::warning;
    std::shared_ptr<spdlog::sinks::dist_sink_st> handlers = std::make_shared<spdlog::sinks::dist_sink_st>();
};

// Built on the first call, so code running during static initialisation of another source file can
// use it too.
Root& root() {
    static Root instance;
    return instance;
}

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARN:
            return "WARN";
        case Level::ERROR:
            return "ERROR";
    }
    return "?";
}

Level level_from_name(std::string_view name) {
    for (Level level : kLevels) {
        if (level_name(level) == name) return level;
    }
    // The label goes in before "%s" is replaced, so a label holding "%s" takes part in the replacement.
    std::string message = "Label '" + std::string(name) + "' is not in 'Level'. It only has %s.";
    std::string members;
    for (Level level : kLevels) {
        if (!members.empty()) members += ", ";
        members += level_name(level);
    }
    if (auto pos = message.find("%s"); pos != std::string::npos) message.replace(pos, 2, members);
    throw std::invalid_argument(message);
}

namespace logging {

void Logger::log(LogLevel level, std::string_view message) const {
    Root& r = root();
    // A record at exactly the root level passes: with the root at warning (30), info (20) is
    // dropped and warning is written.
    if (static_cast<int>(level) < static_cast<int>(r.level)) return;
    if (r.handlers->sinks().empty()) return;
    // This short-lived logger lends its name to the record, for %n in the handler's pattern. The
    // sinks are the root's own, so handlers added later also serve loggers already handed out.
    spdlog::logger logger(name_, r.handlers);
    // A new spdlog logger starts at info and would drop debug records that the root level has let
    // through.
    logger.set_level(spdlog::level::trace);
    // The message is passed as an argument, so braces in it are not read as format fields.
    logger.log(to_spdlog(level), "{}", message);
    logger.flush();
}

const Logger& get_logger(const std::string& name) {
    // Entries are never removed and each Logger has its own allocation, so a returned reference
    // stays valid as more names are added.
    static std::map<std::string, std::unique_ptr<Logger>> loggers;
    auto& slot = loggers[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

LogLevel root_level() { return root().level; }
void set_root_level(LogLevel level) { root().level = level; }
std::size_t root_handler_count() { return root().handlers->sinks().size(); }

void reset_root() {
    root().handlers->set_sinks({});
    root().level = LogLevel::warning;
}

}  // namespace logging

const logging::Logger& _logger() { return logging::get_logger("kvt_cli.to_user"); }

void load() {
    if constexpr (!kWithColor) {
        std::fputs(
            "This build of k4-cert has no terminal colouring: messages are printed without colour.\n"
            "Try:\n"
            "sudo apt-get install libfmt-dev && cmake -DK4_CERT_WITH_COLOR=ON ...\n",
            stdout);
        std::fflush(stdout);
    }
    const char* value = std::getenv("TO_USER_LEVEL");
    // Only an unset variable falls back to WARN. "debug" is accepted as DEBUG, but "warning"
    // becomes "WARNING", which is no member name, and throws. On a throw the minimum level and the
    // also-log switch keep their former values.
    g_min_active_level = level_from_name(upper(value ? value : "WARN"));
    (void)_logger();
    // Only standard output is examined, so redirecting it turns logging on even when standard
    // error is still a terminal.
    g_also_log = !::isatty(STDOUT_FILENO);
}

bool is_level_active(Level level) { return static_cast<int>(g_min_active_level) <= static_cast<int>(level); }
Level get_min_level() { return g_min_active_level; }
void set_min_level(Level min_active_level) { g_min_active_level = min_active_level; }
bool get_also_log() { return g_also_log; }
void set_also_log(bool also_log) { g_also_log = also_log; }

std::string colored(std::string_view text, std::optional<std::string_view> color) {
    if constexpr (!kWithColor) {
        // The colour name is not looked at here, so an unknown one throws only in a build with
        // colouring.
        return std::string(text);
    } else {
        if (!color) return std::string(text);
        fmt::terminal_color c;
        if (*color == "grey") {
            c = fmt::terminal_color::bright_black;
        } else if (*color == "yellow") {
            c = fmt::terminal_color::yellow;
        } else if (*color == "red") {
            c = fmt::terminal_color::red;
        } else if (*color == "green") {
            c = fmt::terminal_color::green;
        } else if (*color == "blue") {
            c = fmt::terminal_color::blue;
        } else {
            throw std::invalid_argument("Unknown colour name: " + std::string(*color));
        }
        return fmt::format(fmt::fg(c), "{}", text);
    }
}

void print_to_all(std::string_view content, std::optional<std::string_view> color,
                  const LoggerFunc& logger_func, bool to_stderr) {
    std::FILE* stream = to_stderr ? stderr : stdout;
    std::string line = colored(content, color);
    line += '\n';
    // A message that cannot be written (a reader that went away, a full disk) must not stop the work
    // between two steps of an installation: the stream keeps its error indicator, and the entry point
    // turns it into the run's failure once the work is done.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    if (g_also_log) logger_func(content);
}

namespace {
LoggerFunc logger_func(LogLevel level) {
    return [level](std::string_view text) { _logger().log(level, text); };
}
}  // namespace

void debug(std::string_view text) {
    if (is_level_active(Level::DEBUG)) print_to_all(text, "grey", logger_func(LogLevel::debug));
}

void info(std::string_view text) {
    if (is_level_active(Level::INFO)) print_to_all(text, std::nullopt, logger_func(LogLevel::info));
}

// Has no level check, so it prints even at ERROR; its record is still info and is dropped while
// the root is at warning.
void always(std::string_view text) { print_to_all(text, std::nullopt, logger_func(LogLevel::info)); }

void warn(std::string_view text) {
    if (is_level_active(Level::WARN)) print_to_all(text, "yellow", logger_func(LogLevel::warning), true);
}

void error(std::string_view text) {
    if (is_level_active(Level::WARN)) {
        print_to_all("Error: " + std::string(text), "red", logger_func(LogLevel::error), true);
    }
}

void good(std::string_view text) { print_to_all(text, "green", logger_func(LogLevel::info)); }

void fatal(std::string_view text, int exit_code) {
    print_to_all("FATAL ERROR: " + std::string(text), "red", logger_func(LogLevel::critical), true);
    throw ExitRequest{exit_code};
}

void configure_logger(std::optional<bool> verbose_, std::optional<bool> debug_) {
    Level level = get_min_level();
    // Each flag can only lower the level: from ERROR (4), verbose_ gives INFO (2), but from DEBUG
    // (1) it changes nothing because 2 < 1 is false. The result stays local, so the minimum for
    // user output is untouched.
    if (verbose_.value_or(false) && static_cast<int>(Level::INFO) < static_cast<int>(level))
        level = Level::INFO;
    if (debug_.value_or(false) && static_cast<int>(Level::DEBUG) < static_cast<int>(level))
        level = Level::DEBUG;
    LogLevel log_level = LogLevel::warning;
    switch (level) {
        case Level::DEBUG:
            log_level = LogLevel::debug;
            break;
        case Level::INFO:
            log_level = LogLevel::info;
            break;
        case Level::WARN:
            log_level = LogLevel::warning;
            break;
        case Level::ERROR:
            log_level = LogLevel::error;
            break;
    }
    logging::set_root_level(log_level);
    auto handler = std::make_shared<spdlog::sinks::stderr_sink_st>();
    // The handler keeps this level, whereas a later call replaces the root level; a record has to
    // pass both.
    handler->set_level(to_spdlog(log_level));
    handler->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %l - %v");
    root().handlers->add_sink(handler);
}

}  // namespace kvt_cli::to_user
