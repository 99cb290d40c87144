/*
 * Holds the decisions about addresses, page arguments, opacity and texts as functions of their
 * arguments, with no window involved. A navigation is sorted by scheme in decide_navigation: file
 * addresses are decoded to a path and tested against the page's folder, web addresses must also
 * pass url_allowed, and is_page_uri reuses the same verdict so that loading and the bridge cannot
 * disagree. The only shared data is the constant tray table, whose first row is the fallback
 * language.
 */
#include "zorvik/overlay/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zorvik/text/ascii.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::overlay {
namespace {

// The path of a file: URI (host empty or "localhost"); nullopt when it is
// not one.
std::optional<std::filesystem::path> file_path(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || text::ascii_lower(uri.substr(0, colon)) != "file") return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // The query and fragment are cut before decoding, so an encoded %3F or %23 stays part of the
  // file name. With neither present, find_first_of gives npos and min keeps the whole text.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = text::ascii_lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto decoded = text::percent_decode(rest.substr(slash));
  if (!decoded) return std::nullopt;
  return std::filesystem::path(*decoded).lexically_normal();
}

// A document inside the folder; the folder itself is not one.
bool inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  // lexically_normal keeps a trailing slash, so "/ui" and "/ui/" compare unequal; the folder has
  // to be excluded in both spellings.
  return text::path_inside(file, dir) && file.lexically_normal() != dir.lexically_normal() &&
         file.lexically_normal() != (dir / "").lexically_normal();
}

}  // namespace

std::string url_text(const nlohmann::json* value) {
  if (!value || !text::truthy(*value)) return "";
  if (value->is_string()) return value->get<std::string>();
  // Only true can get here, as false has already returned "" above; the capital differs from the
  // "true" that dump would print.
  if (value->is_boolean()) return "True";
  return value->dump();
}

bool url_allowed(std::string_view url) {
  return url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://";
}

int size_argument(const nlohmann::json* value, std::string_view name) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  const std::string what(name);
  if (!value || value->is_null()) throw std::invalid_argument(what + " is missing");
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) {
    // 312.9 gives 312 and -0.5 gives 0. A double holds every 32-bit integer exactly, so going
    // through it loses nothing for values that pass the range test.
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d < lo || d > hi) throw std::invalid_argument(what + " is out of range: " + value->dump());
    return static_cast<int>(d);
  }
  if (value->is_string()) {
    const auto v = text::whole_number(value->get_ref<const std::string&>());
    if (!v || *v < lo || *v > hi) throw std::invalid_argument(what + " is not a whole number: " + value->dump());
    return static_cast<int>(*v);
  }
  throw std::invalid_argument(what + " is not a number: " + value->dump());
}

Navigation decide_navigation(std::string_view uri, const std::filesystem::path& ui_dir) {
  const auto colon = uri.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : text::ascii_lower(uri.substr(0, colon));
  if (scheme == "file") {
    auto path = file_path(uri);
    if (path && path->is_absolute() && inside(*path, ui_dir)) return Navigation::load;
    return Navigation::ignore;
  }
  if ((scheme == "http" || scheme == "https") && url_allowed(uri)) return Navigation::browser;
  return Navigation::ignore;
}

bool is_page_uri(std::string_view uri, const std::filesystem::path& ui_dir) {
  return decide_navigation(uri, ui_dir) == Navigation::load;
}

std::string file_uri(const std::filesystem::path& path) {
  return "file://" + text::percent_encode_path(path.lexically_normal().string());
}

std::optional<long> engine_pid_from(std::string_view text) {
  // Nine digits hold any pid the kernel hands out (at most 2^22).
  if (text.empty() || text.size() > 9) return std::nullopt;
  // At most 999999999 can build up, which fits even a 32-bit long. Leading zeros are accepted:
  // "0042" gives 42.
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::uint32_t alpha_of(double opacity) {
  // As min(1, x) then max(0.3, that): a value that is not a number
  // compares false and leaves 1.0.
  double v = 1.0;
  if (opacity < v) v = opacity;
  if (v < 0.3) v = 0.3;
  // The cast drops the fraction: 0.5 gives 127 from 127.5, and the floor of 0.3 gives 76 from
  // 76.5.
  return static_cast<std::uint32_t>(v * 255);
}

// Alpha must be at most 255, as alpha_of guarantees; 127 gives 0x7F7F7F7F, while a larger value
// would carry into the neighbouring byte.
std::uint32_t opacity_cardinal(std::uint32_t alpha) { return alpha * 0x01010101u; }

std::string interactive_script(bool on, std::string_view reason) {
  // dump turns the reason into a quoted, escaped literal, so quotes or line breaks in it cannot
  // end the argument early. It throws when the reason is not valid UTF-8. The leading test makes
  // the script do nothing on a page that has not defined window.zorvik.
  return std::string("window.zorvik && zorvik.setInteractive(") + (on ? "true" : "false") + ", " +
         nlohmann::json(std::string(reason)).dump() + ")";
}

const std::array<TrayText, 2> TRAY_TEXT{{
    {"en", "Show panel", "Quit {name}"},
    {"tr", "Paneli g\xC3\xB6ster", "{name} uygulamas\xC4\xB1n\xC4\xB1 kapat"},
}};

std::string tray_language(std::string_view setting, const std::function<std::string()>& system_language) {
  for (const auto& row : TRAY_TEXT)
    if (row.key == setting) return std::string(setting);
  try {
    // The system is asked only when the setting matches no row. An unset function, any other
    // language and any exception all end in "en".
    return system_language && system_language() == "tr" ? "tr" : "en";
  } catch (...) {
    return "en";
  }
}

std::pair<std::string, std::string> tray_texts(std::string_view language, std::string_view name) {
  // Starting at the first row means an unknown language gets the English texts instead of a null
  // row.
  const TrayText* row = &TRAY_TEXT[0];
  for (const auto& r : TRAY_TEXT)
    if (r.key == language) row = &r;
  std::string quit(row->quit);
  const auto at = quit.find("{name}");
  if (at != std::string::npos) quit.replace(at, 6, name);
  return {std::string(row->show), quit};
}

std::optional<std::filesystem::path> missing_page(const std::filesystem::path& ui_dir) {
  std::error_code ec;
  // The error_code overload keeps a folder that cannot be examined from throwing; it is then
  // reported as missing its page.
  if (std::filesystem::is_regular_file(ui_dir / "index.html", ec)) return std::nullopt;
  return ui_dir;
}

std::string missing_page_text(const std::filesystem::path& ui_dir) {
  return "The panel page is missing: " + ui_dir.string() + " has no index.html";
}

std::string missing_page_html(const std::filesystem::path& ui_dir) {
  std::string text;
  // A path may hold bytes that are not UTF-8 while the page declares that charset, hence the
  // conversion. Escaping byte by byte is sound because every byte of a multi-byte UTF-8 character
  // is above the ASCII range and matches none of the cases.
  for (char c : text::to_valid_utf8(missing_page_text(ui_dir))) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      default: text += c;
    }
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
         "html,body{margin:0;height:100%;background:#07080D;color:#E8EAF0;"
         "font:15px/1.5 sans-serif}body{display:flex;align-items:center;padding:20px;box-sizing:border-box;"
         "word-break:break-word}</style></head><body><p>" +
         text + "</p></body></html>";
}

}  // namespace zorvik::overlay
