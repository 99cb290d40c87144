/*
 * Reads numbers out of text, converts text to and from percent-escapes, judges JSON values true or
 * false, and compares paths by component. The number readers strip white space, settle the sign by
 * hand and let std::from_chars do the rest, accepting a result only when it consumed the whole
 * body. The escape functions wrap Boost.URL, with checks around its decoder. Each function works
 * from its arguments alone, so calls need no order.
 */
#include "zorvik/text/values.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "zorvik/text/text.h"

namespace zorvik::text {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool escape_at(std::string_view s, std::size_t at) {
  // Both digits must lie inside the text: for "%4" at 0, 0 + 2 < 2 is false, so no escape starts
  // there.
  return at + 2 < s.size() && is_hex_digit(s[at + 1]) && is_hex_digit(s[at + 2]);
}

}  // namespace

std::optional<std::int64_t> whole_number(std::string_view s) {
  std::string_view body = strip(s);
  // from_chars takes a minus but not a plus; one sign may lead.
  const bool plus = !body.empty() && body.front() == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  // After a plus, from_chars would still take a minus, so "+-5" is refused here, as are "-" and
  // "-a".
  if (body.front() == '-' && (plus || body.size() == 1 || body[1] < '0' || body[1] > '9')) return std::nullopt;
  if (body.front() < '0' && body.front() != '-') return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out, 10);
  // "12a" stops before the end and "9223372036854775808" sets a range error; both give none.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return out;
}

std::optional<double> decimal_number(std::string_view s) {
  std::string_view body = strip(s);
  if (body.empty()) return std::nullopt;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars reads a minus itself, so without this test "--1" would come out as 1.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  for (char c : body) {
    // Keeps out "nan(...)" payloads and anything from_chars would read as
    // another form.
    if (c == '(' || c == ')' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
  }
  double value = 0.0;
  // A value past the range of a double either way is a range error of
  // from_chars, whichever way it is spelled ("0.000...1", "1000...e-0"):
  // refused, as no nearest double stands for it.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  std::string out = escaped->decode();
  // "%00" decodes to a NUL the input lacks, so the counts differ, 1 against 0.
  if (std::count(out.begin(), out.end(), '\0') != std::count(s.begin(), s.end(), '\0')) return std::nullopt;
  return out;
}

std::string form_decode(std::string_view s) {
  // A "%" that starts no escape stands for itself: it is escaped, so that
  // the decoder reads the whole text.
  std::string escaped;
  escaped.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    escaped += s[i];
    // "50%" becomes "50%25" and decodes back to "50%". With every stray "%" escaped, the view made
    // below always holds a value and is dereferenced without a test.
    if (s[i] == '%' && !escape_at(s, i)) escaped += "25";
  }
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::make_pct_string_view(escaped)->decode(opts);
}

std::string percent_encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

std::string percent_encode_path(std::string_view s) {
  static constexpr auto path_chars = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(s, path_chars);
}

std::string form_encode(std::string_view s) {
  boost::urls::encoding_opts opts;
  // A literal "+" is escaped as "%2B", so form_decode can tell it from a space.
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

namespace {

template <class Json>
bool truth_of(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_integer()) return value.template get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>() != 0;
  // NaN differs from 0.0 and counts as true; -0.0 equals it and counts as false.
  if (value.is_number_float()) return value.template get<double>() != 0.0;
  if (value.is_string()) return !value.template get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

bool truthy(const nlohmann::json& value) { return truth_of(value); }
bool truthy(const nlohmann::ordered_json& value) { return truth_of(value); }

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // "ui/" iterates as "ui" and then an empty component, which "ui/a" has no match for; stopping
    // here keeps that path inside.
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace zorvik::text
