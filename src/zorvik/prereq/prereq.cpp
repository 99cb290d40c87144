#include "zorvik/prereq/prereq.h"

#include "zorvik/app/identity.h"
#include "zorvik/platform/message_box.h"

namespace zorvik::prereq {
namespace {

// Nothing is missing on Linux: the web view is a system library and the
// virtual cables are null sinks of the sound server.
int missing() { return 0; }

}  // namespace

int cli(const std::vector<std::string>& args) {
  const std::string action = args.empty() ? "check" : args.front();
  if (action == "check") return missing();
  if (action == "webview2") return (missing() & MISSING_WEBVIEW) ? 1 : 0;
  if (action == "cable") return (missing() & MISSING_CABLE) ? CABLE_FAILED : CABLE_OK;
  if (action == "decline-cable") return 0;
  return 64;
}

bool check_at_start() { return (missing() & MISSING_WEBVIEW) == 0; }

int message_box(const std::string& text, int flags) {
  platform::BoxRequest r;
  r.caption = std::string(app::NAME);
  r.text = text;
  r.yes_no = (flags & 0xF) == MB_YESNO;
  switch (flags & 0xF0) {
    case MB_ICONERROR: r.icon = platform::BoxIcon::ERROR; break;
    case MB_ICONQUESTION: r.icon = platform::BoxIcon::QUESTION; break;
    case MB_ICONWARNING: r.icon = platform::BoxIcon::WARNING; break;
    default: r.icon = platform::BoxIcon::INFORMATION; break;
  }
  bool yes = platform::show_message_box(r);
  if (r.yes_no) return yes ? IDYES : IDNO;
  return IDOK;
}

}  // namespace zorvik::prereq
