#pragma once
// Helpers shared by the controller's source files.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "zorvik/loop/loop.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::control::internal {

inline LoggerPtr log() {
  static LoggerPtr logger = get_logger("zorvik.control.controller");
  return logger;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

template <size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (auto value : values) out += (out.empty() ? "" : ", ") + std::string(value);
  return out;
}

// Waits until `task` has ended, whatever ends it; a cancellation of the
// waiting task itself is swallowed too (it is delivered once, so the wait
// goes on until the task is really gone).
inline loop::Task<void> settle(loop::AnyTask task) {
  while (task.valid() && !task.done()) {
    try {
      co_await task;
    } catch (...) {
    }
  }
}

// Setting words are compared as the text module compares them.
using text::trim_lower;

}  // namespace zorvik::control::internal
