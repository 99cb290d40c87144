/*
 * Turns sizes, anchors and saved coordinates into numbers the window code can use, and keeps a
 * corner position on disk. load_position reads a bounded amount of the file and hands the text to
 * parse_position, which accepts what format_position writes and save_position stores. Nothing is
 * shared between calls: each function works from its arguments, and out-of-range numbers are
 * either clamped (sizes, anchors) or refused (saved coordinates).
 */
#include "zorvik/overlay/placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zorvik/config/files.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::overlay {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Refusal rather than clamping: a number outside the 32-bit range gives nullopt, so a damaged file
// never yields a corner at the edge of the range. Booleans count as 1 and 0.
std::optional<int> whole_number(const nlohmann::json& v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Unsigned values go first because is_number_integer is true for them too; read as int64,
    // 18446744073709551615 would wrap to -1 and pass the range test.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
      return static_cast<int>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {
    // Truncating before the range test lets 2147483647.9 through as 2147483647, and the test must
    // precede the cast, which is undefined for values an int cannot hold.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const auto value = text::whole_number(v.get_ref<const std::string&>());
    if (!value || *value < lo || *value > hi) return std::nullopt;
    return static_cast<int>(*value);
  }
  return std::nullopt;
}

}  // namespace

Point anchor_position(const Rect& work, int width, int height, double scale, std::string_view anchor, int margin) {
  auto to_int = [](double v) {
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(v, lo, hi));
  };
  // Only the margin is scaled, since width and height are already pixels. With right 1920, width
  // 312, margin 20 and scale 1.5, m is 30 and x is 1920 - 30 - 312 = 1578.
  const double m = std::trunc(static_cast<double>(margin) * scale);
  const double x = ends_with(anchor, "right") ? static_cast<double>(work.right) - m - width : work.left + m;
  const double y = anchor.substr(0, 6) == "bottom" ? static_cast<double>(work.bottom) - m - height : work.top + m;
  return {to_int(x), to_int(y)};
}

int clamp_height(int height) { return std::max(MIN_HEIGHT, std::min(height, MAX_HEIGHT)); }

Size bound_size(int width, int height, const Rect& work, double scale) {
  // Zero, negative and NaN scales all fail the comparison and become 1.0, so the division below is
  // always defined.
  const double sc = scale > 0 ? scale : 1.0;
  const auto logical = [sc](std::int64_t pixels) {
    const double v = static_cast<double>(std::max<std::int64_t>(0, pixels)) / sc;
    return static_cast<int>(std::min(v, static_cast<double>(std::numeric_limits<int>::max())));
  };
  const int work_width = logical(static_cast<std::int64_t>(work.right) - work.left);
  const int work_height = logical(static_cast<std::int64_t>(work.bottom) - work.top);
  // The minimum is applied last and wins over a tiny work area. On 1920x1080 at scale 1.5 the
  // logical area is 1280x720, so a height of 5000 becomes 900, then 720.
  return Size{std::max(MIN_WIDTH, std::min(width, work_width)),
              std::max(MIN_HEIGHT, std::min(clamp_height(height), work_height))};
}

bool on_screen(const Rect& work, Point p) {
  // With right at 1920 the largest accepted x is 1879; a corner even one pixel left of or above
  // the work area is refused.
  return p.x >= work.left && p.x < work.right - ON_SCREEN_SLACK && p.y >= work.top &&
         p.y < work.bottom - ON_SCREEN_SLACK;
}

std::optional<Point> parse_position(std::string_view text) {
  // A byte-order mark is refused (the parser would skip it silently), and
  // so is text that is not UTF-8.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (text::to_valid_utf8(text) != text) return std::nullopt;
  const std::optional<nlohmann::json> parsed = text::read_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  auto x = doc.find("x");
  auto y = doc.find("y");
  if (x == doc.end() || y == doc.end()) return std::nullopt;
  auto xv = whole_number(*x);
  auto yv = whole_number(*y);
  if (!xv || !yv) return std::nullopt;
  return Point{*xv, *yv};
}

std::string format_position(Point p) {
  return "{\"x\": " + std::to_string(p.x) + ", \"y\": " + std::to_string(p.y) + "}";
}

std::optional<Point> load_position(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // A position file is a few bytes; anything large is not one.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // eof is set only when the read ran out of data before filling the buffer, so a file of 4096
  // bytes or more is refused rather than parsed as a cut-off text.
  if (!in.eof()) return std::nullopt;
  return parse_position(text);
}

bool save_position(const std::filesystem::path& file, Point p, std::string* error) {
  try {
    config::write_file_atomic(file, format_position(p));
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace zorvik::overlay
