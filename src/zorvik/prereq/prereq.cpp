/*
 * Finds out whether the web view library and a virtual audio cable are present, and drives the
 * dialogs, console lines and set-up that follow. check_at_start asks with message boxes and
 * decides whether the start goes on; cli runs one named action and answers with an exit code. Both
 * reach the system through Hooks, which Hooks::system() binds to the real functions. They meet in
 * the cable step: check_at_start runs the program again as "prereq cable", and report_cable turns
 * that child's exit code into a box. A refused cable is kept in the state file.
 */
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
#include "zorvik/platform/pulse_host.h"
#include "zorvik/platform/thread.h"
#include "zorvik/prereq/state.h"
#include "zorvik/text/ascii.h"

namespace zorvik::prereq {

// These texts keep their placeholders until with_name fills them in just before they are shown;
// used without that call, they would show "{name}" or "{slug}" as it stands.
const std::string WEBVIEW_QUESTION =
    "{name} shows its window with WebKitGTK, which is not installed on this PC.\n\n"
    "Download and install it now? (No restart needed.)";
const std::string WEBVIEW_FAILED =
    "WebKitGTK could not be installed. Get it from " + std::string(WEBVIEW2_PAGE) + " and start {name} again.";
const std::string WEBVIEW_OFFER =
    "{name} shows its window with WebKitGTK, which is not installed on this PC, and no dialog could be shown "
    "to ask.\n"
    "To install it, run:  {slug} prereq webview2\n"
    "(Or start without the panel:  {slug} run --no-overlay)";
const std::string CABLE_QUESTION =
    "{name} needs a virtual audio cable so the game can hear your translation.\n\n"
    "Create it now? It is added to your sound server; no administrator permission and no restart are needed.\n\n"
    "Choose No if you set up the audio some other way; the panel's Settings explain the options.";
// cable_report prints this sentence without with_name and adds a bracket before its full stop, so
// it must hold no placeholder and still read well with words added at its end.
const std::string CABLE_COMES_BACK = "It comes back by itself whenever the sound server starts.";
const std::string CABLE_NEXT_STEP =
    "In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\n"
    "{name} sets up the rest itself.";
// Built from the two strings above, which works because the constants of one source file are
// initialised from top to bottom; moved above them, it would read strings not yet constructed.
const std::string CABLE_DONE =
    "The virtual cable is installed.\n\n1. " + CABLE_COMES_BACK + "\n2. " + CABLE_NEXT_STEP;
const std::string CABLE_MANUAL =
    "The virtual cable could not be set up automatically. The page that opens now explains the sound "
    "server's null sink: create \"CABLE Input\" and its \"CABLE Output\" source there yourself.";
const std::string CABLE_OFFER =
    "{name} needs a virtual audio cable so the game can hear your translation, and no dialog could be shown "
    "to ask.\n"
    "To create it, run:  {slug} prereq cable\n"
    "({name} asks again at the next start.)";
// The promise to ask again holds because report_cable stores no decline when the child could not
// start.
const std::string CABLE_NOT_STARTED =
    "The cable was not installed (its installer could not be started). {name} asks again at the next start.";

std::string with_name(std::string_view text) {
  std::string out(text);
  for (auto [placeholder, value] : {std::pair<std::string_view, std::string_view>{"{name}", app::NAME},
                                    {"{slug}", app::SLUG}}) {
    // The search goes on behind the inserted value, not at its start, so a value that held the
    // placeholder itself could not keep the loop running for ever.
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

// A name passes by either test. The second ignores ASCII case and position: "VoiceMeeter Input"
// passes because its lower-case form contains "voicemeeter".
bool is_cable(const std::string& name) {
  if (audio::cable_id(audio::DeviceSpec(name))) return true;
  return text::ascii_lower(name).find("voicemeeter") != std::string::npos;
}

// Keeps three answers apart: true at the first device that is_cable accepts, false only when
// PulseAudio was listed and no device matched, no value otherwise. `why` may be null and is
// written only when there is no value.
std::optional<bool> find_cable(std::string* why) {
  auto log = get_logger("zorvik.prereq");
  auto unknown = [&](const std::string& reason) -> std::optional<bool> {
    log->debug("audio devices unavailable: {}", reason);
    if (why) *why = reason;
    return std::nullopt;
  };
  platform::HostSnapshot snap;
  try {
    snap = platform::audio_host()->snapshot();
  } catch (const std::exception& e) {
    return unknown(e.what());
  }
  // The device list leaves a host that failed out; its connection says why.
  if (const std::string error = audio::unreachable_sound_server(snap); !error.empty()) {
    return unknown("no PulseAudio server answers (" + error + ")");
  }
  // The lack of a connection error is not enough: the snapshot must also list PulseAudio, or a
  // device list without it would be answered with a plain "no cable".
  bool pulse = false;
  for (const auto& api : snap.apis) pulse = pulse || api.name == "PulseAudio";
  if (!pulse) return unknown("no PulseAudio server answers (it lists no devices)");
  for (const auto& device : snap.devices) {
    if (is_cable(device.name)) return true;
  }
  return false;
}

// Turns "could not look" into true, whereas missing() and check() count the same case as missing.
// A change to when find_cable gives no value therefore moves the two in opposite directions.
bool has_cable() { return find_cable().value_or(true); }

namespace {

std::filesystem::path state_of(const Hooks& hooks) {
  return hooks.state_file.empty() ? state_path() : hooks.state_file;
}

// Blocks until the child has ended. The words go behind the program's own command, so {"prereq",
// "cable"} makes the child run the cable action of `prereq`.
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
// after a while is left to a reaper of its own. It runs in a session of its
// own, as a desktop's launcher starts it: a terminal's Ctrl+C to this
// program leaves the browser open.
void open_with_xdg(const std::string& url) {
  platform::SpawnOptions options;
  options.quiet = true;
  options.new_session = true;
  std::string error;
  const std::optional<pid_t> pid = platform::spawn_process({"xdg-open", url}, options, &error);
  if (!pid) throw std::runtime_error("cannot start xdg-open: " + error);
  platform::ChildProcess child(*pid);
  // An exit code that comes within ten seconds can still become an exception for the caller; after
  // that the page counts as handed over and the code is dropped.
  if (!child.wait_for(10.0)) {
    // The thread gets its own copy of the pid, since the locals here are gone once the function
    // returns. Its wait collects the ended process, which would otherwise stay behind as a zombie.
    const pid_t busy = *pid;
    start_named_thread("zorvik-reap-open", [busy] { platform::wait_process(busy); }).detach();
    return;
  }
  const int code = *child.poll();
  if (code != 0) throw std::runtime_error("xdg-open ended with exit code " + std::to_string(code));
}

}  // namespace

// The bits add up: with both prerequisites absent the mask is 1 | 2 = 3.
int missing() {
  int mask = 0;
  if (!has_webview2()) mask |= MISSING_WEBVIEW2;
  if (!find_cable().value_or(false)) mask |= MISSING_CABLE;
  return mask;
}

// The lambdas call functions that have default arguments, which a std::function<bool()> could not
// fill in from the bare function. state_file and print stay empty, so state_of falls back to
// state_path() and say to standard output.
Hooks Hooks::system() {
  Hooks h;
  h.has_webview2 = [] { return prereq::has_webview2(); };
  h.has_cable = [] { return prereq::has_cable(); };
  h.find_cable = [](std::string* why) { return prereq::find_cable(why); };
  h.install_webview2 = [] { return prereq::install_webview2(); };
  h.install_cable = [] { return prereq::install_cable(); };
  h.run_self = run_self_child;
  h.message_box = [](const std::string& text, int flags) { return prereq::message_box(text, flags); };
  h.open_page = open_with_xdg;
  return h;
}

int cli(const std::vector<std::string>& args) { return cli(args, Hooks::system()); }

namespace {

// Without a print hook the tone is lost, and warnings and errors go to standard output like the
// rest. The flush puts each line out at once even into a pipe, so none is held back while a later
// step waits.
void say(const Hooks& hooks, const std::string& line, Tone tone = Tone::PLAIN) {
  if (hooks.print) {
    hooks.print(line, tone);
    return;
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Asks hooks.find_cable and not hooks.has_cable, which would pass a cable off as present when no
// sound server could be asked. The returned mask becomes cli's result: 2 when only the cable is
// missing.
int check(const Hooks& hooks) {
  int mask = 0;
  if (hooks.has_webview2()) {
    say(hooks, "The panel's web view (WebKitGTK): installed.");
  } else {
    mask |= MISSING_WEBVIEW2;
    say(hooks, with_name("The panel's web view (WebKitGTK): missing. To install it, run:  {slug} prereq webview2"),
        Tone::WARNING);
  }
  std::string why;
  const std::optional<bool> cable = hooks.find_cable(&why);
  if (cable && *cable) {
    say(hooks, "The virtual audio cable: installed.");
  } else if (cable) {
    mask |= MISSING_CABLE;
    say(hooks, with_name("The virtual audio cable: missing. To create it, run:  {slug} prereq cable"), Tone::WARNING);
  } else {
    // Nothing was found because nothing could be asked: the cable is not
    // known to be there, so it counts as missing.
    mask |= MISSING_CABLE;
    say(hooks, "The virtual audio cable: could not be looked for: " + why + "; counted as missing.", Tone::WARNING);
  }
  return mask;
}

}  // namespace

// The action decides the first line and the code what follows, so a set-up that failed after
// loading something still tells what it did: CREATED with CABLE_FAILED gives two lines, NONE with
// CABLE_FAILED just the error.
std::vector<std::pair<std::string, Tone>> cable_report(const CableResult& r) {
  std::vector<std::pair<std::string, Tone>> lines;
  using Action = CableResult::Action;
  switch (r.action) {
    case Action::CREATED:
      lines.emplace_back("Created the virtual cable: \"CABLE Input\" and its \"CABLE Output\" are in the sound server.",
                         Tone::PLAIN);
      break;
    case Action::COMPLETED:
      lines.emplace_back("Completed the virtual cable: \"CABLE Input\" was there, its \"CABLE Output\" is added.",
                         Tone::PLAIN);
      break;
    case Action::PRESENT:
      lines.emplace_back("The virtual cable is already there; nothing was added.", Tone::PLAIN);
      break;
    case Action::OTHER:
      lines.emplace_back("A virtual cable is already there (\"" + r.other + "\"); nothing was changed.", Tone::PLAIN);
      break;
    case Action::NONE: break;
  }
  if (r.code != CABLE_OK) {
    lines.emplace_back(r.error, Tone::ERROR);
    return lines;
  }
  // With an empty path nothing is said about permanence, and the "Next" line follows directly.
  if (!r.permanent_file.empty()) {
    if (r.written) {
      // The sentence of the start-up's box, naming the file.
      std::string back = CABLE_COMES_BACK;
      // Moves the full stop behind the bracket, so "starts." ends as "starts (written to FILE).";
      // back() must not be called on an empty string, hence the first test.
      if (!back.empty() && back.back() == '.') back.pop_back();
      lines.emplace_back(back + " (written to " + r.permanent_file.string() + ").", Tone::PLAIN);
    } else {
      lines.emplace_back("It is already permanent: " + r.permanent_file.string() +
                             " loads it whenever the sound server starts.",
                         Tone::PLAIN);
    }
  }
  lines.emplace_back("Next: " + with_name(CABLE_NEXT_STEP), Tone::PLAIN);
  return lines;
}

// Only the first argument counts; further ones are ignored. "webview2" looks before it installs,
// while "cable" calls its installer at once and learns from the result whether a cable was already
// there.
int cli(const std::vector<std::string>& args, const Hooks& hooks) {
  const std::string action = args.empty() ? "check" : args.front();
  if (action == "check") return check(hooks);
  if (action == "webview2") {
    if (hooks.has_webview2()) {
      say(hooks, "The panel's web view (WebKitGTK) is already installed.");
      return 0;
    }
    if (!hooks.install_webview2()) {
      say(hooks, with_name(WEBVIEW_FAILED), Tone::ERROR);
      return 1;
    }
    say(hooks, "The panel's web view (WebKitGTK) is installed.");
    return 0;
  }
  if (action == "cable") {
    const CableResult result = hooks.install_cable();
    for (const auto& [line, tone] : cable_report(result)) say(hooks, line, tone);
    // When check_at_start began this run as a child, this code is all that report_cable gets to
    // choose its box by.
    return result.code;
  }
  if (action == "decline-cable") {
    const auto file = state_of(hooks);
    // The code stays 0 either way; the user is told which it was.
    if (save_state(file, {{"cable_declined", true}})) {
      // Only the fixed words pass through with_name; the path is joined on afterwards, so a folder
      // whose name holds a placeholder is still shown unchanged.
      say(hooks, with_name("{name} will not offer the virtual cable again (remembered in ") + file.string() + ").");
    } else {
      say(hooks,
          "The decline could not be remembered in " + file.string() +
              with_name("; {name} offers the cable again at the next start."),
          Tone::WARNING);
    }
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

// The web view comes first because it alone can stop the start: from the state file on, every path
// returns true, whatever becomes of the cable.
bool check_at_start(bool panel, const Hooks& hooks) {
  // Only the panel needs the web view: a start without it is not stopped
  // by a missing one (a headless "No" would end it and look like success).
  if (panel && !hooks.has_webview2()) {
    const int answer = hooks.message_box(with_name(WEBVIEW_QUESTION), MB_YESNO | MB_ICONQUESTION);
    // Nobody saw the question: the start ends with the way to answer it.
    if (answer == ID_NOT_ASKED) say(hooks, with_name(WEBVIEW_OFFER));
    // ID_NOT_ASKED ends here too. Nothing is stored for the web view, so the next start with a
    // panel asks again while the library is missing.
    if (answer != IDYES) return false;
    if (!hooks.install_webview2()) {
      hooks.message_box(with_name(WEBVIEW_FAILED), MB_ICONERROR);
      return false;
    }
  }
  const auto state = state_of(hooks);
  // Looked up before has_cable, which spares a user who declined the listing of the audio devices
  // at each start.
  if (cable_declined(state)) return true;
  if (hooks.has_cable()) return true;
  const int answer = hooks.message_box(with_name(CABLE_QUESTION), MB_YESNO | MB_ICONQUESTION);
  // This test has to stand before the next one: ID_NOT_ASKED is not IDYES either, and would be
  // stored as a decline the user never gave.
  if (answer == ID_NOT_ASKED) {
    // Nobody saw the question: offer it here, and ask again next time.
    say(hooks, with_name(CABLE_OFFER));
    return true;
  }
  if (answer != IDYES) {
    // The result is not needed: save_state logs a failure itself, and the question then comes back
    // at the next start.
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
    // open_with_xdg throws when xdg-open cannot start or ends with an error. Uncaught, that would
    // leave check_at_start without its answer.
    hooks.open_page(std::string(CABLE_PAGE));
  } catch (const std::exception& e) {
    get_logger("zorvik.prereq")->warn("could not open {}: {}", CABLE_PAGE, e.what());
  }
}

// Takes `flags` apart by bits: the low four choose the buttons, the next four the icon. MB_YESNO |
// MB_ICONQUESTION is 4 + 32 = 36; 36 & 0xF gives 4 and 36 & 0xF0 gives 32. Higher bits such as
// MB_TOPMOST have no effect here.
int message_box(const std::string& text, int flags) {
  platform::BoxRequest r;
  r.caption = std::string(app::NAME);
  r.text = text;
  r.yes_no = (flags & 0xF) == MB_YESNO;
  switch (flags & 0xF0) {
    case MB_ICONERROR: r.icon = platform::BoxIcon::ERROR; break;
    case MB_ICONQUESTION: r.icon = platform::BoxIcon::QUESTION; break;
    case MB_ICONWARNING: r.icon = platform::BoxIcon::WARNING; break;
    // Takes MB_ICONINFORMATION and also a call that names no icon.
    default: r.icon = platform::BoxIcon::INFORMATION; break;
  }
  switch (platform::ask_message_box(r)) {
    case platform::BoxAnswer::YES: return r.yes_no ? IDYES : IDOK;
    case platform::BoxAnswer::NO: return IDNO;
    case platform::BoxAnswer::NOT_ASKED: break;
  }
  // Only a question can come back as not asked; a notice that could not be shown counts as IDOK,
  // so IDOK does not prove that anybody saw it.
  return r.yes_no ? ID_NOT_ASKED : IDOK;
}

}  // namespace zorvik::prereq
