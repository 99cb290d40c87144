// What the display's command-line tools (xdotool, xprop, xwininfo) say,
// for the tests on the virtual display.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvik::testing {

// Output of a short X tool command (stderr dropped, cut after 20 s).
inline std::string x_tool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("timeout 20 " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The number after `label` in a tool's output (0 when absent).
inline int number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + label.size());
}

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// Where a window is on the screen, by xwininfo.
inline WindowGeometry window_geometry(const std::string& id) {
  const std::string info = x_tool("xwininfo -id " + id);
  WindowGeometry g;
  g.x = number_after(info, "Absolute upper-left X:");
  g.y = number_after(info, "Absolute upper-left Y:");
  g.width = number_after(info, "Width:");
  g.height = number_after(info, "Height:");
  g.viewable = info.find("IsViewable") != std::string::npos;
  return g;
}

}  // namespace zorvik::testing
