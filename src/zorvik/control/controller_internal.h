#pragma once
// Helpers shared by the controller's source files.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "zorvik/loop/loop.h"
#include "zorvik/platform/log.h"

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

inline std::string trim_lower(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out(text.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace zorvik::control::internal
