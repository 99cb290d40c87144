#include "zorvik/platform/message_box.h"

#include <cstdio>
#include <cstdlib>

#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"

namespace zorvik::platform {
namespace {

bool have_desktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

std::vector<std::string> dialog_command(const BoxRequest& r, bool have_zenity, bool have_kdialog) {
  if (have_zenity) {
    std::string kind = r.yes_no ? "--question"
                       : r.icon == BoxIcon::ERROR   ? "--error"
                       : r.icon == BoxIcon::WARNING ? "--warning"
                                                    : "--info";
    return {"zenity", kind, "--title", r.caption, "--text", r.text, "--no-markup"};
  }
  if (have_kdialog) {
    std::string kind = r.yes_no ? "--yesno"
                       : r.icon == BoxIcon::ERROR   ? "--error"
                       : r.icon == BoxIcon::WARNING ? "--sorry"
                                                    : "--msgbox";
    return {"kdialog", "--title", r.caption, kind, r.text};
  }
  return {};
}

bool show_message_box(const BoxRequest& r) {
  std::fprintf(stderr, "%s: %s\n", r.caption.c_str(), r.text.c_str());
  std::fflush(stderr);
  auto log = get_logger("zorvik.platform.message_box");
  if (r.icon == BoxIcon::ERROR) {
    log->error("{}", r.text);
  } else if (r.icon == BoxIcon::WARNING) {
    log->warn("{}", r.text);
  } else {
    log->info("{}", r.text);
  }
  if (!have_desktop()) return !r.yes_no;
  auto cmd = dialog_command(r, !find_program("zenity").empty(), !find_program("kdialog").empty());
  if (cmd.empty()) return !r.yes_no;
  SpawnOptions opts;
  opts.quiet = true;
  auto pid = spawn_process(cmd, opts);
  if (!pid) return !r.yes_no;
  int code = wait_process(*pid);
  return r.yes_no ? code == 0 : true;
}

}  // namespace zorvik::platform
