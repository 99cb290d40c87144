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

namespace {

void tell(const BoxRequest& r) {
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
}

}  // namespace

BoxAnswer ask_message_box(const BoxRequest& r) {
  // A message is told on stderr whatever the dialog does; a question only
  // once a dialog asks it, since nobody can answer it on the terminal (the
  // caller says what to do instead when it was not asked).
  if (!r.yes_no) tell(r);
  if (!have_desktop()) return BoxAnswer::NOT_ASKED;
  auto cmd = dialog_command(r, !find_program("zenity").empty(), !find_program("kdialog").empty());
  if (cmd.empty()) return BoxAnswer::NOT_ASKED;
  if (r.yes_no) tell(r);
  SpawnOptions opts;
  opts.quiet = true;
  auto pid = spawn_process(cmd, opts);
  if (!pid) return BoxAnswer::NOT_ASKED;
  const int code = wait_process(*pid);
  // Both tools end with 0 for Yes/OK and 1 for No or a closed window; any
  // other code (a display they cannot open, a signal) means nobody saw it.
  if (code == 0) return BoxAnswer::YES;
  if (code == 1) return r.yes_no ? BoxAnswer::NO : BoxAnswer::YES;
  return BoxAnswer::NOT_ASKED;
}

bool show_message_box(const BoxRequest& r) {
  const BoxAnswer answer = ask_message_box(r);
  return answer == BoxAnswer::YES || (!r.yes_no && answer == BoxAnswer::NOT_ASKED);
}

}  // namespace zorvik::platform
