#pragma once
// The arguments of a `turn` event: one finished exchange of a slot.
#include <optional>
#include <string>

namespace zorvik::state {

// Given by name (set the fields of a default Turn).
struct Turn {
  std::string heard;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<double> latency;
  bool interrupted = false;
};

}  // namespace zorvik::state
