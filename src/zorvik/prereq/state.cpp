/*
 * Keeps choices such as a declined cable from one start to the next, in a file that holds one JSON
 * object. load_state falls back to an empty object when the file cannot be used; save_state loads
 * it afresh, merges the new members in and writes the whole back. The text comes from dump_state,
 * whose append_value walks the value recursively and leaves strings and floats to writers of their
 * own. Nothing is cached, so each call goes by the file as it is then.
 */
#include "zorvik/prereq/state.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "zorvik/app/paths.h"
#include "zorvik/config/files.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"

namespace fs = std::filesystem;

namespace zorvik::prereq {

namespace {

void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// A JSON string with everything outside printable ASCII escaped.
void append_string(std::string& out, const std::string& s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
          } else {
            append_escape(out, c);
          }
      }
      continue;
    }
    // The library hands out valid UTF-8 only; decode one code point.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    // The mask keeps the lead byte's payload: five bits for a two-byte sequence, four for three,
    // three for four. For C3 A9, C3 & 0x1F is 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_escape(out, 0xD800 + (cp >> 10));
      append_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_escape(out, cp);
    }
  }
  out += '"';
}

// A float as the shortest text that reads back the same, laid out the way
// the file has always been written: plain digits with ".0" for moderate
// exponents, else d.ddde+XX.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  std::array<char, 64> buf{};
  // Without a precision, to_chars picks the fewest digits that read back as the same double. The
  // longest such text has 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits += ch;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is now 0.DIGITS times ten to the power `point`: 1234.5 has the digits "12345" and
  // exponent 3, so `point` is 4.
  const int point = exponent + 1;  // digits before the decimal point
  out += sign;
  // Plain layout runs from 0.0001 (point -3) up to below 1e16 (point 16). 0.00001 has point -4 and
  // is written 1e-05; 1e16 has point 17 and is written 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      // The ".0" keeps a whole number a float when it is read back: 100.0 has the digit "1" and
      // point 3, so two zeros and ".0" follow.
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  const int x = point - 1;
  out += x < 0 ? '-' : '+';
  const int ax = x < 0 ? -x : x;
  // The exponent gets at least two digits, as in 1e-05.
  if (ax < 10) out += '0';
  out += std::to_string(ax);
}

// Recursive, so bounded like every value the program reads: a deeper one
// can only have been built in the program, and is refused.
void append_value(std::string& out, const nlohmann::ordered_json& v, int depth) {
  // The outermost container has depth 0, so exactly JSON_MAX_DEPTH nested levels pass; plain
  // values are not limited.
  if (v.is_structured() && depth >= text::JSON_MAX_DEPTH) {
    throw std::invalid_argument("nested deeper than " + std::to_string(text::JSON_MAX_DEPTH) + " levels");
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: append_float(out, v.get<double>()); break;
    case nlohmann::json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, depth + 1);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, item, depth + 1);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary values never come from a parse
  }
}

}  // namespace

fs::path state_path() { return app::data_dir() / STATE_FILE; }

nlohmann::ordered_json load_state(const fs::path& file) {
  auto empty = nlohmann::ordered_json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) return empty;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return empty;
  // The parser would skip a byte-order mark silently; the file's format
  // does not allow one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return empty;
  if (!text::is_valid_utf8(text)) return empty;
  std::optional<nlohmann::ordered_json> parsed = text::read_ordered_json(text);
  if (!parsed || !parsed->is_object()) return empty;
  // `*parsed` is not a local variable itself, so without the move the whole tree would be copied.
  return std::move(*parsed);
}

// A key already in the file keeps its place and gets the new value, a new one goes to the end, and
// other members stay. The text is complete before write_file_atomic is called, so a value that
// dump_state refuses leaves the file untouched.
bool save_state(const fs::path& file, const nlohmann::ordered_json& members) {
  try {
    nlohmann::ordered_json state = load_state(file);
    for (const auto& [key, value] : members.items()) state[key] = value;
    config::write_file_atomic(file, dump_state(state));
    return true;
  } catch (...) {
    log_current_exception(*get_logger("zorvik.prereq"), LogLevel::WARNING,
                          "could not save " + std::string(STATE_FILE));
    return false;
  }
}

// Zero, null, false and empty strings or containers count as false. The content of a string does
// not matter: "false" is true here.
bool truthy(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return true;
  }
}

// A missing or unusable file and a missing member both mean "not declined". A hand-written 1 in
// place of true is honoured as well.
bool cable_declined(const fs::path& file) {
  const auto state = load_state(file);
  const auto it = state.find("cable_declined");
  return it != state.end() && truthy(*it);
}

std::string dump_state(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace zorvik::prereq
