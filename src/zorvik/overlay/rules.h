#pragma once
// Small rules of the panel window that need no window: which addresses the
// page may open, which documents get the bridge, how the page's numbers
// become sizes, the engine's pid, the opacity, the tray's language.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::overlay {

// The text of an open_url argument: missing, null, false and "" give "";
// a text stays; any other value its printed form.
std::string url_text(const nlohmann::json* value);
// Only "https://" and "http://" (exact, case-sensitive) go to the browser.
bool url_allowed(std::string_view url);

// One argument of resize as a whole number: a finite number within the
// 32-bit range, truncated toward zero, or a text holding a whole decimal
// number. Throws std::invalid_argument otherwise (nothing is resized).
int size_argument(const nlohmann::json* value, std::string_view name);

// What the web view does with a navigation.
enum class Navigation { load, browser, ignore };
// `file:` documents inside `ui_dir` (compared by path components, after
// percent-decoding) load; http and https go to the browser when they are
// links or new windows; everything else (data:, about:blank, srcdoc,
// other files) is ignored.
Navigation decide_navigation(std::string_view uri, const std::filesystem::path& ui_dir);
// True when `uri` is one of our page's documents (the bridge answers only
// those).
bool is_page_uri(std::string_view uri, const std::filesystem::path& ui_dir);
// The `file:` URI of a path (percent-encoded).
std::string file_uri(const std::filesystem::path& path);

// The panel page's folder when it has no index.html (the page is outside
// the program, so a missing one is an ordinary state), else nothing.
std::optional<std::filesystem::path> missing_page(const std::filesystem::path& ui_dir);
// "The panel page is missing: <folder> has no index.html".
std::string missing_page_text(const std::filesystem::path& ui_dir);
// The built-in notice the panel window shows instead: that text, readable,
// in the panel's own size.
std::string missing_page_html(const std::filesystem::path& ui_dir);

// The engine's pid from ZORVIK_ENGINE_PID: decimal digits only, not empty,
// within range.
std::optional<long> engine_pid_from(std::string_view text);

// The opacity as the compositor's cardinal: the alpha (0.3..1.0 of 255,
// truncated) repeated in every byte (239 -> 0xEFEFEFEF).
std::uint32_t alpha_of(double opacity);
std::uint32_t opacity_cardinal(std::uint32_t alpha);

// The script that tells the page about a change of interactivity.
std::string interactive_script(bool on, std::string_view reason);

// Tray texts per language; "{name}" stands for the product name.
struct TrayText {
  std::string_view key;
  std::string_view show;
  std::string_view quit;
};
extern const std::array<TrayText, 2> TRAY_TEXT;
// "en" or "tr": the setting when it is one of them, else the system's.
std::string tray_language(std::string_view setting, const std::function<std::string()>& system_language);
// The menu texts for a language key, the name filled in.
std::pair<std::string, std::string> tray_texts(std::string_view language, std::string_view name);

}  // namespace zorvik::overlay
