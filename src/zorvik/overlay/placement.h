#pragma once
// Where the panel stands: its corner of the work area, the height limits of
// the page's size requests, and the saved position file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/overlay/window_system.h"

namespace zorvik::overlay {

inline constexpr int PANEL_WIDTH = 312;
inline constexpr int PANEL_HEIGHT = 400;
inline constexpr int MIN_HEIGHT = 120;
inline constexpr int MAX_HEIGHT = 900;
inline constexpr int MIN_WIDTH = 120;
// A saved corner needs more than this many pixels of the work area to its
// right and below it.
inline constexpr int ON_SCREEN_SLACK = 40;
inline constexpr const char* STATE_FILE_NAME = ".overlay_state.json";

// The corner position for an outer size in screen pixels. `anchor` ending
// in "right" puts it at the right edge, beginning with "bottom" at the
// bottom; `margin` is in logical units. Computed wide, so no size or
// margin overflows; the result is limited to the int range.
Point anchor_position(const Rect& work, int width, int height, double scale, std::string_view anchor, int margin);

// The page's height limited to 120..900.
int clamp_height(int height);

// A size the page asked for (logical units), bounded before any arithmetic:
// the width to MIN_WIDTH..the work area's width, the height as clamp_height
// does and then to the work area's height (neither below its minimum).
Size bound_size(int width, int height, const Rect& work, double scale);

// Whether a saved corner is still on the work area.
bool on_screen(const Rect& work, Point saved);

// The saved position in a file's text; nullopt for anything but an object
// with whole-number members x and y.
std::optional<Point> parse_position(std::string_view text);
// The file's text: {"x": 540, "y": 30}.
std::string format_position(Point p);

std::optional<Point> load_position(const std::filesystem::path& file);
// Writes through a temporary file flushed to disk and a rename (creating
// the folder when needed); false (with `error`) when the folder or the file
// cannot be written.
bool save_position(const std::filesystem::path& file, Point p, std::string* error = nullptr);

}  // namespace zorvik::overlay
