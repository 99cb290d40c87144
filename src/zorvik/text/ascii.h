#pragma once

// Case rules for protocol tokens: header and field names, URL schemes, file
// extensions, option names. They are ASCII by definition and compared byte
// by byte, never through the C library's locale (in a Turkish locale
// tolower('I') is not 'i'). Bytes outside A-Z pass unchanged. Text for
// people (device names, settings, chat) goes through text.h instead.

#include <algorithm>
#include <string>
#include <string_view>

namespace zorvik::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zorvik::text
