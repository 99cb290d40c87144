#pragma once
// Captures every record of the prerequisite logger (debug included) for one
// test, and puts the stderr sink back afterwards.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zorvik/platform/log.h"

namespace zorvik::prereq::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_formatter(make_record_formatter());
    set_root_sinks({sink_});
    set_log_level("zorvik.prereq", LogLevel::DEBUG);
  }
  ~LogCapture() {
    set_log_level("zorvik.prereq", std::nullopt);
    set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  std::string all() const {
    std::string out;
    for (const auto& l : sink_->last_formatted()) out += l;
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zorvik::prereq::testing
