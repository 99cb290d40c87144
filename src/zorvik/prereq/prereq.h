#pragma once
// The engine's two prerequisites on Linux: the panel's web view (WebKitGTK)
// and a virtual audio cable in the user's sound server. `check_at_start`
// looks for both at every engine start, asks the user about what is missing
// and sets it up; the `prereq` command (`cli`) runs one step on its own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/prereq/cable.h"
#include "zorvik/prereq/library.h"

namespace zorvik::prereq {

// Message-box styles and answers.
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;
inline constexpr int MB_ICONERROR = 16;
inline constexpr int MB_ICONQUESTION = 32;
inline constexpr int MB_ICONWARNING = 48;
inline constexpr int MB_ICONINFORMATION = 64;
inline constexpr int MB_SETFOREGROUND = 65536;
inline constexpr int MB_TOPMOST = 262144;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// The answer of a box that could not be shown (no dialog to ask with).
inline constexpr int ID_NOT_ASKED = 0;

// Bits of the missing prerequisites.
inline constexpr int MISSING_WEBVIEW2 = 1;
inline constexpr int MISSING_CABLE = 2;

// Outcomes of the cable set-up (the exit code of `prereq cable`).
inline constexpr int CABLE_OK = 0;
inline constexpr int CABLE_FAILED = 1;
inline constexpr int CABLE_NO_DOWNLOAD = 2;  // kept for the code's meaning; never returned here

// The exit code of `prereq` with an action it does not know.
inline constexpr int UNKNOWN_ACTION = 64;

// The web view's library, as the panel module loads it.
inline constexpr std::string_view WEBKIT_SONAME = "libwebkit2gtk-4.1.so.0";
// How long the package installation may take.
inline constexpr double WEBVIEW_INSTALL_TIMEOUT_S = 900.0;

inline constexpr std::string_view WEBVIEW2_PAGE = "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";
inline constexpr std::string_view CABLE_PAGE =
    "https://www.freedesktop.org/wiki/Software/PulseAudio/Documentation/User/Modules/";

// The texts; "{name}" stands for the product name.
extern const std::string WEBVIEW_QUESTION;
extern const std::string WEBVIEW_FAILED;
extern const std::string WEBVIEW_OFFER;
extern const std::string CABLE_QUESTION;
// The two steps after the cable is in place: it stays, and the game's
// microphone is set to it. CABLE_DONE tells both; `prereq cable` too.
extern const std::string CABLE_COMES_BACK;
extern const std::string CABLE_NEXT_STEP;
extern const std::string CABLE_DONE;
extern const std::string CABLE_MANUAL;
extern const std::string CABLE_NOT_STARTED;
extern const std::string CABLE_OFFER;
// The package installation, word by word.
extern const std::vector<std::string> WEBVIEW_INSTALL_COMMAND;

// `text` with every "{name}" replaced by the product name.
std::string with_name(std::string_view text);

// Detection. Nothing is kept from one call to the next.
// True when the web view's library loads, as `probe`'s child finds it; also
// when the child gives no answer (logged).
bool has_webview2(const std::string& soname = std::string(WEBKIT_SONAME),
                  const LoaderProbe& probe = LoaderProbe::program());
// True for the name of a virtual cable's end (a cable identity, or any
// Voicemeeter endpoint).
bool is_cable(const std::string& name);
// Whether an audio device is a cable: no value when the devices cannot be
// listed or no PulseAudio server answers (the cable can only live there),
// with the reason in `why`.
std::optional<bool> find_cable(std::string* why = nullptr);
// True when an audio device is a cable; also when the cable cannot be
// looked for (find_cable has no value): the start does not offer a cable
// that no sound server could take.
bool has_cable();
// The missing mask.
int missing();

// Set-up. Installs the web view's package as the administrator, waiting at
// most `timeout_s`; true when the library loads afterwards.
bool install_webview2(double timeout_s = WEBVIEW_INSTALL_TIMEOUT_S,
                      const LoaderProbe& probe = LoaderProbe::program());
// What the cable set-up found and did.
struct CableResult {
  enum class Action {
    NONE,       // nothing could be done (see `error`)
    CREATED,    // both ends were loaded
    COMPLETED,  // our sink was there; its recording side was loaded
    PRESENT,    // our cable was there whole
    OTHER,      // another cable serves; nothing was touched
  };
  int code = CABLE_FAILED;  // CABLE_OK or CABLE_FAILED
  Action action = Action::NONE;
  std::string other;                     // OTHER: the description of the cable found
  std::filesystem::path permanent_file;  // where the cable is kept; empty when it is not
  bool written = false;                  // that file was written by this set-up
  std::string error;                     // CABLE_FAILED: why, for the user
};
// Creates the cable in the user's sound server and makes it permanent.
CableResult install_cable(const CableOptions& options = {});
// The lines `prereq cable` prints for a result, in order, with the tone of
// each; a failure ends with one error line.
enum class Tone { PLAIN, WARNING, ERROR };
std::vector<std::pair<std::string, Tone>> cable_report(const CableResult& result);

// Everything the check and the command reach outside themselves; system()
// gives the program's own, tests put fakes in.
struct Hooks {
  std::function<bool()> has_webview2;
  std::function<bool()> has_cable;
  // As find_cable: for `prereq check`, which tells an unreachable server apart.
  std::function<std::optional<bool>(std::string* why)> find_cable;
  std::function<bool()> install_webview2;
  std::function<CableResult()> install_cable;
  // Runs this program again with these arguments after its own command and
  // waits for it; no value when it could not start.
  std::function<std::optional<int>(const std::vector<std::string>&)> run_self;
  std::function<int(const std::string& text, int flags)> message_box;
  // Opens a web page in the browser; throws when it cannot.
  std::function<void(const std::string& url)> open_page;
  // The state file; empty: state_path().
  std::filesystem::path state_file;
  // Prints a line (plain text, no markup) on the console in its tone;
  // absent: standard output, without colour.
  std::function<void(const std::string& line, Tone tone)> print;

  static Hooks system();
};

// The `prereq` command: the first argument is the action ("check" when
// there is none): "check" gives the missing mask (a cable that cannot be
// looked for counts as missing), "webview2" installs the web view when it
// is missing (0 when present afterwards, else 1), "cable" the cable
// set-up's code, "decline-cable" stores the decline (0 also when that
// fails); anything else UNKNOWN_ACTION, after PREREQ_USAGE on stderr (with
// an error line naming the action, unless it asked for help). Each known
// action prints what it found or did through Hooks::print.
inline constexpr std::string_view PREREQ_USAGE =
    "usage: murvane prereq [{check,webview2,cable,decline-cable}]\n"
    "\n"
    "  check          what is missing, as the exit code (1 the web view, 2 the cable; the default)\n"
    "  webview2       install the panel's web view (WebKitGTK) when it is missing\n"
    "  cable          create the virtual audio cable in your own sound server\n"
    "  decline-cable  remember that you do not want the cable\n";
int cli(const std::vector<std::string>& args);
int cli(const std::vector<std::string>& args, const Hooks& hooks);

// The start-up check: true when the engine may start. `panel` says whether
// this start shows the panel; a start without it needs no web view.
bool check_at_start(bool panel = true);
bool check_at_start(bool panel, const Hooks& hooks);

// Shows the outcome of the cable set-up (its exit code, or no value when it
// could not start).
void report_cable(std::optional<int> code, const Hooks& hooks);

// Shows a box captioned with the product name; blocks until it is closed;
// returns the button pressed (IDOK, IDYES, IDNO), or ID_NOT_ASKED when no
// box could be shown.
int message_box(const std::string& text, int flags = MB_OK | MB_ICONINFORMATION);

}  // namespace zorvik::prereq
