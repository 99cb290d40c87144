#pragma once
// Captures every record of the account loggers (debug included) for one
// test, and puts the stderr sink back afterwards.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zorvik/platform/log.h"

namespace zorvik::account::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    set_root_sinks({sink_});
    set_log_level("zorvik.account", LogLevel::DEBUG);
  }
  ~LogCapture() {
    set_log_level("zorvik.account", std::nullopt);
    set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zorvik::account::testing
