/*
 * Hands out named loggers that inherit their level along dotted names and all write through one
 * shared sink. One registry keeps the loggers, the levels set explicitly and the silent flag under
 * a mutex; since spdlog stores a level in each logger, every change is pushed to the existing
 * ones. The exception functions rethrow the exception being handled to inspect it, so they must be
 * called from within a catch handler; outside one, the bare `throw` ends the program.
 */
#include "zorvik/platform/log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zorvik {
namespace {

spdlog::level::level_enum to_spd(LogLevel l) {
  switch (l) {
    case LogLevel::DEBUG: return spdlog::level::debug;
    case LogLevel::INFO: return spdlog::level::info;
    case LogLevel::WARNING: return spdlog::level::warn;
    case LogLevel::ERROR: return spdlog::level::err;
    case LogLevel::CRITICAL: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Trace shares "DEBUG", as LogLevel has nothing lower; spdlog's "off" falls to "NOTSET".
std::string_view spd_level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

// Prints the level as the records name it ("WARNING", not "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = spd_level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter, custom flags included, when several sinks share it; this flag has
  // no state, so a new one will do.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Its methods take no lock: callers hold `mu`. Loggers keep a pointer to root_sink itself, so it
// is refilled and not replaced.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink;
  std::unordered_map<std::string, LoggerPtr> loggers;
  std::unordered_map<std::string, LogLevel> levels;  // own levels; "" always present
  bool silent = false;

  Registry() {
    root_sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_record_formatter());
    root_sink->add_sink(err);
    levels[""] = LogLevel::WARNING;
  }

  // Cuts the name back until a level is found: "a.b.c" tries itself, then "a.b", "a" and finally
  // "", the root.
  LogLevel effective(std::string name) const {
    for (;;) {
      auto it = levels.find(name);
      if (it != levels.end()) return it->second;
      if (name.empty()) return LogLevel::WARNING;
      auto dot = name.rfind('.');
      name = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
  }

  void apply(const std::string& name, const LoggerPtr& logger) {
    logger->set_level(to_spd(effective(name)));
    // Applied to loggers created later too, because get_logger also comes through here.
    if (silent) logger->set_error_handler([](const std::string&) {});
  }

  void apply_all() {
    for (auto& [name, logger] : loggers) apply(name, logger);
  }
};

Registry& registry() {
  // Never destroyed: loggers may be used by threads still running at exit.
  static Registry* r = new Registry();
  return *r;
}

// "root" and the empty name are the same logger, stored under "".
std::string normal_name(std::string_view name) {
  if (name == "root") return {};
  return std::string(name);
}

}  // namespace

std::string_view log_level_name(LogLevel level) { return spd_level_name(to_spd(level)); }

LoggerPtr get_logger(std::string_view name) {
  auto& r = registry();
  std::string key = normal_name(name);
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(key);
  if (it != r.loggers.end()) return it->second;
  // Made directly, not through spdlog's own registry, so spdlog::get does not find it.
  auto logger = std::make_shared<spdlog::logger>(key.empty() ? std::string("root") : key, r.root_sink);
  // Trace is the lowest level, so every record written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  r.apply(key, logger);
  r.loggers.emplace(key, logger);
  return logger;
}

void set_log_level(std::string_view name, std::optional<LogLevel> level) {
  auto& r = registry();
  std::string key = normal_name(name);
  std::lock_guard lock(r.mu);
  if (level) {
    // Kept even when no such logger exists yet; one created later picks it up.
    r.levels[key] = *level;
  } else if (!key.empty()) {
    // Without its own entry "a.b" follows "a" again. For the root an absent level changes nothing,
    // so its entry stays.
    r.levels.erase(key);
  }
  r.apply_all();
}

LogLevel effective_log_level(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.effective(normal_name(name));
}

void set_root_sinks(std::vector<spdlog::sink_ptr> sinks) {
  // Replaces the whole set, the initial stderr sink included. The sink has its own lock, so `mu`
  // is not needed; the new sinks keep the formatters they came with.
  registry().root_sink->set_sinks(std::move(sinks));
}

void silence_log_errors() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.silent = true;
  r.apply_all();
}

std::unique_ptr<spdlog::formatter> make_record_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // Must precede set_pattern, which compiles the pattern with the flags known at that moment.
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %P %* %n: %v");
  return f;
}

std::string describe_current_exception() {
  std::string type = "unknown error";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = (status == 0 && d) ? d : t->name();
    // The demangled name is allocated with malloc and already copied into `type`; freeing null
    // after a failed demangling does nothing.
    std::free(d);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// The errors that the one being handled was raised from (std::throw_with_nested),
// innermost last, one "caused by" line each.
void append_causes(std::string& detail, int depth = 0) {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      // Does nothing when `e` carries no nested exception, which ends the recursion.
      std::rethrow_if_nested(e);
    } catch (...) {
      // Here the cause is the current exception, so it is the one described. Depth runs from 0 to
      // 16, giving at most 17 causes.
      detail += "\ncaused by: " + describe_current_exception();
      // A chain that loops back on itself cannot make the record endless.
      if (depth < 16) append_causes(detail, depth + 1);
    }
  } catch (...) {
  }
}

}  // namespace

void log_current_exception(Logger& logger, LogLevel level, std::string_view message) {
  std::string detail = describe_current_exception();
  append_causes(detail);
  // The message is passed as an argument, so braces in it are not read as format fields.
  logger.log(to_spd(level), "{}\n{}", message, detail);
}

}  // namespace zorvik
