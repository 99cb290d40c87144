#include "zorvik/prereq/prereq.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "zorvik/app/identity.h"
#include "zorvik/app/paths.h"
#include "zorvik/audio/devices.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/message_box.h"
#include "zorvik/platform/process.h"
#include "zorvik/platform/thread.h"
#include "zorvik/prereq/state.h"
#include "zorvik/text/ascii.h"

namespace zorvik::prereq {

const std::string WEBVIEW_QUESTION =
    "{name} shows its window with WebKitGTK, which is not installed on this PC.\n\n"
    "Download and install it now? (No restart needed.)";
const std::string WEBVIEW_FAILED =
    "WebKitGTK could not be installed. Get it from " + std::string(WEBVIEW2_PAGE) + " and start {name} again.";
const std::string CABLE_QUESTION =
    "{name} needs a virtual audio cable so the game can hear your translation.\n\n"
    "Create it now? It is added to your sound server; no administrator permission and no restart are needed.\n\n"
    "Choose No if you set up the audio some other way; the panel's Settings explain the options.";
const std::string CABLE_DONE =
    "The virtual cable is installed.\n\n"
    "1. It comes back by itself whenever the sound server starts.\n"
    "2. In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\n"
    "{name} sets up the rest itself.";
const std::string CABLE_MANUAL =
    "The virtual cable could not be set up automatically. The page that opens now explains the sound "
    "server's null sink: create \"CABLE Input\" and its \"CABLE Output\" source there yourself.";
const std::string CABLE_OFFER =
    "{name} needs a virtual audio cable so the game can hear your translation, and no dialog could be shown "
    "to ask.\n"
    "To create it, run:  {slug} prereq cable\n"
    "({name} asks again at the next start.)";
const std::string CABLE_NOT_STARTED =
    "The cable was not installed (its installer could not be started). {name} asks again at the next start.";

std::string with_name(std::string_view text) {
  std::string out(text);
  for (auto [placeholder, value] : {std::pair<std::string_view, std::string_view>{"{name}", app::NAME},
                                    {"{slug}", app::SLUG}}) {
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

bool is_cable(const std::string& name) {
  if (audio::cable_id(audio::DeviceSpec(name))) return true;
  return text::ascii_lower(name).find("voicemeeter") != std::string::npos;
}

bool has_cable() {
  auto log = get_logger("zorvik.prereq");
  platform::HostSnapshot snap;
  try {
    snap = platform::audio_host()->snapshot();
  } catch (const std::exception& e) {
    log->debug("audio devices unavailable: {}", e.what());
    return true;
  }
  bool pulse = false;
  for (const auto& api : snap.apis) pulse = pulse || api.name == "PulseAudio";
  if (!pulse) {
    log->debug("audio devices unavailable: no PulseAudio server answers");
    return true;
  }
  for (const auto& device : snap.devices) {
    if (is_cable(device.name)) return true;
  }
  return false;
}

namespace {

int missing_with(const Hooks& hooks) {
  int mask = 0;
  if (!hooks.has_webview2()) mask |= MISSING_WEBVIEW2;
  if (!hooks.has_cable()) mask |= MISSING_CABLE;
  return mask;
}

std::filesystem::path state_of(const Hooks& hooks) {
  return hooks.state_file.empty() ? state_path() : hooks.state_file;
}

std::optional<int> run_self_child(const std::vector<std::string>& args) {
  std::vector<std::string> command = app::self_command();
  command.insert(command.end(), args.begin(), args.end());
  std::string error;
  const std::optional<pid_t> pid = platform::spawn_process(command, {}, &error);
  if (!pid) {
    get_logger("zorvik.prereq")->warn("cannot start {}: {}", command.front(), error);
    return std::nullopt;
  }
  return platform::wait_process(*pid);
}

// xdg-open hands the page to the browser and ends; one that is still busy
// after a while is left to a reaper of its own.
void open_with_xdg(const std::string& url) {
  platform::SpawnOptions options;
  options.quiet = true;
  std::string error;
  const std::optional<pid_t> pid = platform::spawn_process({"xdg-open", url}, options, &error);
  if (!pid) throw std::runtime_error("cannot start xdg-open: " + error);
  platform::ChildProcess child(*pid);
  if (!child.wait_for(10.0)) {
    const pid_t busy = *pid;
    start_named_thread("zorvik-reap-open", [busy] { platform::wait_process(busy); }).detach();
    return;
  }
  const int code = *child.poll();
  if (code != 0) throw std::runtime_error("xdg-open ended with exit code " + std::to_string(code));
}

}  // namespace

int missing() { return missing_with(Hooks::system()); }

Hooks Hooks::system() {
  Hooks h;
  h.has_webview2 = [] { return prereq::has_webview2(); };
  h.has_cable = [] { return prereq::has_cable(); };
  h.install_webview2 = [] { return prereq::install_webview2(); };
  h.install_cable = [] { return prereq::install_cable(); };
  h.run_self = run_self_child;
  h.message_box = [](const std::string& text, int flags) { return prereq::message_box(text, flags); };
  h.open_page = open_with_xdg;
  return h;
}

int cli(const std::vector<std::string>& args) { return cli(args, Hooks::system()); }

int cli(const std::vector<std::string>& args, const Hooks& hooks) {
  const std::string action = args.empty() ? "check" : args.front();
  if (action == "check") return missing_with(hooks);
  if (action == "webview2") {
    if (hooks.has_webview2()) return 0;
    return hooks.install_webview2() ? 0 : 1;
  }
  if (action == "cable") return hooks.install_cable();
  if (action == "decline-cable") {
    save_state(state_of(hooks), {{"cable_declined", true}});
    return 0;
  }
  // The code stays the one the start-up check knows; the user gets the usage.
  std::string usage(PREREQ_USAGE);
  if (action != "-h" && action != "--help") usage += "murvane prereq: error: unknown action '" + action + "'\n";
  std::fputs(usage.c_str(), stderr);
  std::fflush(stderr);
  return UNKNOWN_ACTION;
}

bool check_at_start(bool panel) { return check_at_start(panel, Hooks::system()); }

bool check_at_start(bool panel, const Hooks& hooks) {
  // Only the panel needs the web view: a start without it is not stopped
  // by a missing one (a headless "No" would end it and look like success).
  if (panel && !hooks.has_webview2()) {
    if (hooks.message_box(with_name(WEBVIEW_QUESTION), MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
    if (!hooks.install_webview2()) {
      hooks.message_box(with_name(WEBVIEW_FAILED), MB_ICONERROR);
      return false;
    }
  }
  const auto state = state_of(hooks);
  if (cable_declined(state)) return true;
  if (hooks.has_cable()) return true;
  const int answer = hooks.message_box(with_name(CABLE_QUESTION), MB_YESNO | MB_ICONQUESTION);
  if (answer == ID_NOT_ASKED) {
    // Nobody saw the question: offer it here, and ask again next time.
    const std::string offer = with_name(CABLE_OFFER);
    if (hooks.print) {
      hooks.print(offer);
    } else {
      std::fprintf(stdout, "%s\n", offer.c_str());
      std::fflush(stdout);
    }
    return true;
  }
  if (answer != IDYES) {
    save_state(state, {{"cable_declined", true}});
    return true;
  }
  report_cable(hooks.run_self({"prereq", "cable"}), hooks);
  return true;
}

void report_cable(std::optional<int> code, const Hooks& hooks) {
  if (!code) {
    hooks.message_box(with_name(CABLE_NOT_STARTED), MB_ICONWARNING);
    return;
  }
  if (*code == CABLE_OK) {
    hooks.message_box(with_name(CABLE_DONE), MB_OK | MB_ICONINFORMATION);
    return;
  }
  hooks.message_box(with_name(CABLE_MANUAL), MB_ICONWARNING);
  // The page is help, not a condition of the start.
  try {
    hooks.open_page(std::string(CABLE_PAGE));
  } catch (const std::exception& e) {
    get_logger("zorvik.prereq")->warn("could not open {}: {}", CABLE_PAGE, e.what());
  }
}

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
  switch (platform::ask_message_box(r)) {
    case platform::BoxAnswer::YES: return r.yes_no ? IDYES : IDOK;
    case platform::BoxAnswer::NO: return IDNO;
    case platform::BoxAnswer::NOT_ASKED: break;
  }
  return r.yes_no ? ID_NOT_ASKED : IDOK;
}

}  // namespace zorvik::prereq
