/*
 * Turns values into short text for messages, with texts quoted and escaped. `printed` lets
 * `print_into` walk a JSON value recursively, with every level appending to one shared string, so
 * the size limit holds for the whole form and not per level. Texts and mapping keys inside it go
 * through `quoted`, reals through `format_real`. Lengths are bounded twice: each text on its own
 * in `quoted`, then the whole list or mapping in `printed`.
 */
#include "zorvik/config/quote.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

void append_escape(std::string& out, UChar32 c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

// ASCII is settled by range, where the space counts as printable; other space separators do not,
// so `quoted` shows a no-break space as \xa0.
bool printable_code_point(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quoted(std::string_view whole) {
  const std::string_view text = zorvik::text::cut(whole, MAX_SHOWN);
  const bool cut = text.size() < whole.size();
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // With both kinds of quote in the text, single quotes enclose it and the inner single ones are
  // escaped: a'b"c becomes 'a\'b"c'.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += q;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT has already moved `i` past the bad sequence, which can span several bytes, so each
    // byte from `start` gets its own escape.
    if (c < 0) {
      // A byte that is no UTF-8: show it as a byte escape.
      for (int32_t k = start; k < i; ++k) append_escape(out, s[k]);
      continue;
    }
    if (c == '\\' || c == q) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ' || printable_code_point(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      append_escape(out, c);
    }
  }
  out += q;
  if (cut) out += "...";
  return out;
}

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // to_chars writes 2.0 as "2"; the suffix keeps a real distinguishable from an integer.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

namespace {

// Appends `value`'s printed form to `out`, stopping once `out` holds more
// than `limit` bytes.
void print_into(std::string& out, const nlohmann::json& value, std::size_t limit) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "None";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<long long>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<unsigned long long>());
      return;
    case nlohmann::json::value_t::number_float:
      out += format_real(value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += config::quoted(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += "[";
      bool first = true;
      for (const auto& item : value) {
        // Tested before each item, so a huge list stops early; the bracket left open is lost in
        // the cut that `printed` makes.
        if (out.size() > limit) return;
        if (!first) out += ", ";
        first = false;
        print_into(out, item, limit);
      }
      out += "]";
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (out.size() > limit) return;
        if (!first) out += ", ";
        first = false;
        out += config::quoted(k) + ": ";
        print_into(out, v, limit);
      }
      out += "}";
      return;
    }
    default:
      out += "?";
      return;
  }
}

}  // namespace

std::string printed(const nlohmann::json& value) {
  // A character takes four bytes at most: past this many bytes the form
  // is cut in any case.
  constexpr std::size_t limit = 4 * MAX_SHOWN + 4;
  std::string out;
  print_into(out, value, limit);
  // A text is cut as `quoted` cuts it, a number is short.
  if (!value.is_structured()) return out;
  // A walk that stopped early left more than 484 bytes, at least 122 characters, so this cut
  // surely shortens it and the dots are added.
  const std::string_view shown = zorvik::text::cut(out, MAX_SHOWN);
  if (shown.size() == out.size()) return out;
  return std::string(shown) + "...";
}

}  // namespace zorvik::config
