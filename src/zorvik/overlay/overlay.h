#pragma once
// The panel window controller: one per panel process. It carries the
// interactivity and visibility state, the placement and the page's bridge,
// and works on the window through HostWindow and WindowSystem, so every
// rule here runs against a fake without a display.
//
// Threads: the GUI thread delivers the window's events (before-show,
// moved, closing) and never takes `_lock`, since threads holding it wait on
// the GUI thread; everything else (hotkeys, hover, game watch, show
// requests, bridge calls, tray actions) runs on threads of its own.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/config/config.h"
#include "zorvik/overlay/hotkey.h"
#include "zorvik/overlay/window_system.h"

namespace zorvik::testing {
class OverlayPeer;
}

namespace zorvik::overlay {

inline constexpr const char* BACKGROUND = "#07080D";
inline constexpr const char* VRCHAT_WINDOW_TITLE = "VRChat";
// WM_CLASS fields of the game: native, under Wine, under Proton.
inline constexpr std::array<const char*, 3> VRCHAT_WINDOW_CLASSES{"UnityWndClass", "vrchat.exe", "steam_app_438100"};
inline constexpr double VRCHAT_POLL_S = 2.0;
inline constexpr double HOVER_POLL_S = 0.08;
inline constexpr int HOVER_PAD = 16;
inline constexpr double SAVE_DELAY_S = 0.6;
// The wait before a position save that failed is tried again, doubled after
// each further failure up to the longest; a newer move replaces it.
inline constexpr double SAVE_RETRY_FIRST_S = 2.0;
inline constexpr double SAVE_RETRY_MOST_S = 60.0;
inline constexpr double CLOSE_WAIT_S = 15.0;
// Time a tray has to embed the icon before the panel reads it as missing.
inline constexpr double TRAY_CHECK_S = 3.0;

// Whether a client window is the game's: title exactly "VRChat" and a
// WM_CLASS field equal, in any case, to one of the game's classes.
bool is_game_window(const ClientWindow& w);

// The environment of a browser started for the page: `env` (as `environ`)
// without the control token and the engine's pid, which are the panel's
// alone.
std::vector<std::string> browser_environment(char** env);

// The refusal of a panel started without the engine (no control token), or
// nothing when the token is there.
std::optional<std::string> missing_engine_refusal(const std::optional<std::string>& token);

// A one-shot timer that can be cancelled (cancelling a fired one does
// nothing).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};
using StartTimer = std::function<std::shared_ptr<Timer>(double seconds, std::function<void()> fn)>;
// The default: a detached thread per timer.
std::shared_ptr<Timer> start_thread_timer(double seconds, std::function<void()> fn);

// The panel position's pending save (overlay.cpp).
struct PositionSave;

// What the controller needs of the process besides the window.
struct OverlayServices {
  // Starts fn on a new unnamed daemon thread and returns at once.
  std::function<void(std::function<void()>)> in_thread;
  StartTimer start_timer = start_thread_timer;
  // Ends the process at once with the code (logs flushed first).
  std::function<void(int)> exit_now;
  // Opens a web address in the user's browser (called on its own thread).
  std::function<void(const std::string&)> open_browser;
  // A variable of the process environment.
  std::function<std::optional<std::string>(const char*)> getenv;
  // One line of standard output, flushed.
  std::function<void(const std::string&)> print;
  std::function<std::string()> system_language;
  std::filesystem::path state_file;
  std::filesystem::path ui_dir;
  double close_wait_s = CLOSE_WAIT_S;
  double tray_check_s = TRAY_CHECK_S;
};
// The services of a real panel process.
OverlayServices process_services();
// The tray check's delay in process_services() from now on. For test
// programs only; not thread-safe.
void set_process_tray_check(double seconds);

class Overlay {
 public:
  Overlay(const config::Config& cfg, WindowSystem& ws, OverlayServices services);
  ~Overlay();

  // The window exists (set once, before the GUI loop).
  void attach_window(HostWindow* window);
  void attach_hotkeys(Hotkeys* hotkeys);

  // Window events (GUI thread).
  void before_show();
  void on_moved(int x, int y);
  void remove_tray();

  void show_panel();
  void quit();
  void close();

  void set_interactive(bool on, bool focus = true, const std::string& reason = "");
  void toggle_interactive();
  void lock();
  void toggle_hidden();
  // One pass of the hover watcher and one cycle of the game watch: the
  // loops call them after each sleep.
  void hover_pass();
  void vrchat_cycle();
  void focus_game();
  std::optional<WindowId> find_game_window();

  // Logical units; the height limited to 120..900.
  void resize(int width, int height);

  // The page's bridge: an operation by name with its arguments (a JSON
  // array); the result or an exception whose text the page gets.
  nlohmann::ordered_json api_call(const std::string& op, const nlohmann::json& args);
  nlohmann::ordered_json info();
  bool open_url(const nlohmann::json* value);
  void js(const std::string& code);

  // Tray clicks (1 left, 2 middle, 3 right) and menu items (0 show, 1 quit).
  void tray_click(int button);
  void tray_item(int index);

  int exit_code() const { return exit_code_.load(); }
  bool interactive() const { return interactive_.load(); }
  bool hidden() const { return hidden_.load(); }
  bool user_hidden() const { return user_hidden_.load(); }

  double scale();
  Rect work_area();

 private:
  friend class zorvik::testing::OverlayPeer;
  void close_when_ready();
  void apply_styles();
  void hide_window();
  void show_window();
  void place();
  void add_tray();
  void check_tray();

  const config::Config& cfg_;
  WindowSystem& ws_;
  OverlayServices services_;
  std::atomic<HostWindow*> window_{nullptr};
  std::atomic<WindowId> hwnd_{0};
  std::atomic<Hotkeys*> hotkeys_{nullptr};
  std::atomic<bool> interactive_{false};
  std::atomic<bool> hidden_{false};
  std::atomic<bool> user_hidden_{false};
  std::recursive_mutex lock_;
  // The position save waiting on its timer, shared with that timer's
  // callback (which may outlive this object).
  std::shared_ptr<PositionSave> save_;
  std::mutex tray_mu_;
  std::shared_ptr<Timer> tray_timer_;
  std::atomic<bool> placed_from_state_{false};
  std::atomic<bool> by_hover_{false};
  std::atomic<bool> hover_armed_{true};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> tray_{false};
  // Set when the icon was made but no tray shows it: the hide line then
  // names the hotkey and a second run instead.
  std::atomic<bool> tray_missing_{false};
  std::atomic<bool> closing_{false};
};

// Runs bridge calls one after another on the thread "zorvik-bridge"; the
// reply goes back through `reply` (which the host hands to its GUI thread).
class BridgeWorker {
 public:
  using Reply = std::function<void(bool ok, const std::string& json_or_error)>;
  explicit BridgeWorker(Overlay& overlay);
  ~BridgeWorker();
  // `args_json`: the arguments as a JSON array text.
  void post(std::string op, std::string args_json, Reply reply);

 private:
  struct Call {
    std::string op;
    std::string args;
    Reply reply;
  };
  void run();
  Overlay& overlay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvik::overlay
