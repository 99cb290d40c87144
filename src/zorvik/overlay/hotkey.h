#pragma once
// Global hotkeys: the grammar of the hotkey texts in the settings
// ("ctrl+shift+space"), their display form, and the hotkey object that
// grabs the combinations and runs the bound actions in order on the thread
// "zorvik-hotkeys".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik::overlay {

// Modifier flags of a parsed hotkey (the values the settings' grammar was
// first written for; a mask is their bitwise OR).
inline constexpr std::uint32_t MOD_ALT = 1;
inline constexpr std::uint32_t MOD_CONTROL = 2;
inline constexpr std::uint32_t MOD_SHIFT = 4;
inline constexpr std::uint32_t MOD_WIN = 8;

// X11 modifier bits (as X.h defines them).
inline constexpr std::uint32_t X_SHIFT = 1;
inline constexpr std::uint32_t X_LOCK = 2;
inline constexpr std::uint32_t X_CONTROL = 4;
inline constexpr std::uint32_t X_MOD1 = 8;
inline constexpr std::uint32_t X_MOD2 = 16;
inline constexpr std::uint32_t X_MOD4 = 64;

// A parsed hotkey: the modifier mask, the key's code in the settings'
// grammar (letters by their upper-case code, F1 = 112, ...), and the X11
// keysym that the key stands for.
struct Hotkey {
  std::uint32_t mods = 0;
  std::uint32_t code = 0;
  std::uint32_t keysym = 0;
  bool operator==(const Hotkey&) const = default;
};

// A hotkey text that does not parse; what() is the message for the log.
class HotkeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The text in single quotes (double when it holds a single quote and no
// double one), backslashes, that quote and unprintable characters escaped.
std::string quoted(std::string_view text);

// Parses a hotkey text; throws HotkeyError with one of the three messages
// ("Kisayolda birden fazla tus var: ...", "Kisayolda tus yok: ...",
// "Bilinmeyen tus: ... (...)").
Hotkey parse_hotkey(std::string_view spec);

// The display form ("ctrl+shift+space" -> "Ctrl+Shift+Space"). Never fails.
std::string pretty_hotkey(std::string_view spec);

// The X11 modifier bits for a parsed mask (Control, Shift, Mod1, Mod4).
std::uint32_t x11_modifiers(std::uint32_t mods);

// The server eats Ctrl+Alt+F1..F12 for switching consoles: such a binding
// can be grabbed but never fires.
bool swallowed_by_server(const Hotkey& key);

// Grabs combinations on the display. Every call comes on the GUI thread.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // The keycode that types `keysym` on this keyboard; 0 when none does.
  virtual std::uint32_t keycode_for(std::uint32_t keysym) = 0;
  // Grabs the combination with every Lock/NumLock variant; false when
  // another program holds it.
  virtual bool grab(std::uint32_t x_mods, std::uint32_t keycode) = 0;
  virtual void ungrab(std::uint32_t x_mods, std::uint32_t keycode) = 0;
};

// The log text when a combination cannot be had.
std::string grab_failed_message(std::string_view spec);

class Hotkeys {
 public:
  using Action = std::function<void()>;
  // Bindings in order; a text given twice keeps its first place and its
  // last action.
  Hotkeys(const std::vector<std::pair<std::string, Action>>& bindings, KeyGrabber& grabber);
  // Ends the worker and waits for an action that is running.
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // On the GUI thread: parses and grabs every binding (failures are logged
  // and listed in failed()), then starts "zorvik-hotkeys". ready() holds
  // once it returns. Once per object.
  void start();
  // On the GUI thread: releases every grab and lets the worker end after
  // the actions already queued. Returns at once; a second call does nothing.
  void stop();
  // On the GUI thread, for every key event of the display: true when it was
  // one of our combinations (queued on a press, once per hold).
  bool on_key(std::uint32_t state, std::uint32_t keycode, bool press);

  // The texts, as configured, that failed to parse or to be grabbed.
  std::vector<std::string> failed() const;
  bool ready() const;

 private:
  struct Grabbed {
    std::uint32_t x_mods;
    std::uint32_t keycode;
    int id;
  };
  void run();

  std::vector<std::pair<std::string, Action>> bindings_;
  KeyGrabber& grabber_;
  std::vector<Grabbed> grabbed_;   // GUI thread only
  std::set<int> held_;             // GUI thread only: ids pressed and not yet released
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> failed_;
  std::deque<int> queue_;
  bool ready_ = false;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace zorvik::overlay
