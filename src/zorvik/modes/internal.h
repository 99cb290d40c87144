#pragma once
// Small helpers the mode files share; internal to the module.
#include <string>
#include <string_view>

namespace zorvik::modes::internal {

// The items of a list of texts one after another, `sep` between them.
template <class List>
std::string joined(const List& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace zorvik::modes::internal
