#include "zorvik/platform/log.h"

#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zorvik {

LoggerPtr get_logger(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, LoggerPtr> loggers;
  static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::lock_guard lock(mu);
  auto it = loggers.find(std::string(name));
  if (it != loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
  loggers.emplace(std::string(name), logger);
  return logger;
}

}  // namespace zorvik
