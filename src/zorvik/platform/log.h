#pragma once
// Named loggers for every module ("zorvik.config", "zorvik.audio.capture").
//
// Loggers form a hierarchy by their dotted names: the root at the top, the
// package logger "zorvik" above every module logger, "console" for console
// text, libraries under their own names. A logger may have a level of its
// own; its effective level is that level, else the nearest ancestor's. A
// record that passes its logger's effective level goes to the root's sinks
// (the program attaches sinks to the root only). Until the process's role
// log is set up, the root writes to stderr.
//
// Messages use fmt syntax: log->info("opened {}", path).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zorvik {

using Logger = spdlog::logger;
using LoggerPtr = std::shared_ptr<spdlog::logger>;

// Record levels, in increasing severity.
enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The name a record carries for its level ("DEBUG" ... "CRITICAL").
std::string_view log_level_name(LogLevel level);

// Returns the logger with this dotted name, creating it on first use ("" is
// the root). Safe from any thread; cheap enough to call once per object
// construction, not per audio block.
LoggerPtr get_logger(std::string_view name);

// Gives `name` a level of its own (nullopt removes it, so it follows its
// ancestors again). Every logger below it follows at once.
void set_log_level(std::string_view name, std::optional<LogLevel> level);

// The effective level of `name` (its own, else its nearest ancestor's; the
// root always has one).
LogLevel effective_log_level(std::string_view name);

// Replaces the root's sinks (the role log, or a null sink). Records already
// written elsewhere stay there.
void set_root_sinks(std::vector<spdlog::sink_ptr> sinks);

// From now on an error while a sink writes drops that record silently.
void silence_log_errors();

// The record layout "2026-01-31 12:00:00,123 4711 INFO zorvik.app: text",
// for sinks made outside this file.
std::unique_ptr<spdlog::formatter> make_record_formatter();

// "<type>: <message>" of the exception being handled (call inside catch).
std::string describe_current_exception();

// The message of the exception being handled, "unknown error" for one that
// is no std::exception (call inside catch).
std::string current_exception_message();

// Logs `message` at `level` with the current exception's description on the
// following line (call inside catch).
void log_current_exception(Logger& logger, LogLevel level, std::string_view message);

}  // namespace zorvik
