/*
 * Drives the panel window from atomic flags for hidden, hidden by the user and interactive, and
 * turns hotkeys, hover passes, game checks, tray clicks and page calls into changes of them.
 * Changes that span several flags or window calls run under the recursive `lock_`, because
 * toggling and the game watch call other methods that take it again. Most window work needs the id
 * that before_show() stores, so it comes first. Page calls queue in BridgeWorker and reach the
 * window through api_call(). Position saves live in a shared PositionSave, so that a late timer
 * callback does not depend on the controller.
 */
#include "zorvik/overlay/overlay.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "zorvik/overlay/window_log.h"
#include "zorvik/app/identity.h"
#include "zorvik/app/locale.h"
#include "zorvik/app/paths.h"
#include "zorvik/state/control.h"
#include "zorvik/overlay/placement.h"
#include "zorvik/overlay/rules.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/ascii.h"
#include "zorvik/text/json.h"

namespace zorvik::overlay {
namespace {

// process_services()'s tray check delay.
double g_tray_check_s = TRAY_CHECK_S;

// Held by both the caller and the waiting thread through a shared_ptr, so either may let go first.
// `cancelled` is guarded by `mu`.
class ThreadTimer : public Timer {
 public:
  void cancel() override {
    {
      // The flag changes under the mutex, so the waiter cannot miss it between testing the
      // predicate and going to sleep.
      std::lock_guard lk(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};

}  // namespace

std::vector<std::string> browser_environment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    const std::string_view entry(*e);
    // Cuts at the first '=', so "A=b=c" has the name "A". An entry without '=' is compared whole,
    // since substr takes npos as "to the end".
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == state::CONTROL_TOKEN_ENV || name == state::ENGINE_PID_ENV) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::optional<std::string> missing_engine_refusal(const std::optional<std::string>& token) {
  // An empty token counts as missing, the same as an unset one.
  if (token && !token->empty()) return std::nullopt;
  return "The panel has no control token (" + std::string(state::CONTROL_TOKEN_ENV) +
         " is not set): it opens with the engine, start it with `" + std::string(app::SLUG) + " run`";
}

namespace {

// xdg-open with the address as its one argument: no shell ever sees it. The
// browser it starts gets the panel's environment without the control token
// and the engine's pid. It is started as the engine starts its own
// xdg-open: quiet (a browser left running must not hold the engine's output,
// whose reader would wait for its end), with no descriptor of ours beyond
// the standard input, with default signals, and in a session of its own (it
// belongs to the user's desktop: the engine's end and a terminal's Ctrl+C
// to the engine's process group leave it running).
void open_with_xdg(const std::string& url) {
  platform::SpawnOptions options;
  options.environment = browser_environment(environ);
  options.quiet = true;
  options.new_session = true;
  std::string error;
  const std::optional<pid_t> pid = platform::spawn_process({"xdg-open", url}, options, &error);
  if (!pid) {
    window_log()->debug("xdg-open could not be started for a web address: {}", error);
    return;
  }
  // Blocks until xdg-open ends and collects its exit status, so no zombie stays behind. This is
  // why open_url() calls the opener on a thread of its own.
  platform::wait_process(*pid);
}

}  // namespace

bool is_game_window(const ClientWindow& w) {
  if (w.title != VRCHAT_WINDOW_TITLE) return false;
  for (const char* cls : VRCHAT_WINDOW_CLASSES) {
    const std::string want = text::ascii_lower(cls);
    // Either WM_CLASS field may match, and both sides are lowered first: "unitywndclass" matches
    // "UnityWndClass". The title above is compared exactly, case included.
    if (text::ascii_lower(w.instance) == want || text::ascii_lower(w.klass) == want) return true;
  }
  return false;
}

std::shared_ptr<Timer> start_thread_timer(double seconds, std::function<void()> fn) {
  auto timer = std::make_shared<ThreadTimer>();
  std::thread([timer, seconds, fn = std::move(fn)] {
    {
      std::unique_lock lk(timer->mu);
      // The steady clock keeps the delay right when the system time is changed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      // The predicate also covers a cancel that came before this thread began to wait, and it
      // filters out spurious wakeups. It is true only when cancelled; at the deadline it is false
      // and `fn` runs.
      if (timer->cv.wait_until(lk, until, [&] { return timer->cancelled; })) return;
    }
    // Runs with the timer's mutex released. on_moved() calls cancel() while holding the save's
    // mutex, and the save callback takes that same mutex; calling `fn` under `mu` could make the
    // two threads wait for each other.
    fn();
  }).detach();
  return timer;
}

void set_process_tray_check(double seconds) { g_tray_check_s = seconds; }

OverlayServices process_services() {
  OverlayServices s;
  // Read once here: a later set_process_tray_check() does not reach services already made.
  s.tray_check_s = g_tray_check_s;
  s.in_thread = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the stream, the
  // log and the C files are flushed by hand first.
  s.exit_now = [](int code) {
    std::cout.flush();
    if (auto root = get_logger("")) root->flush();
    std::fflush(nullptr);
    ::_exit(code);
  };
  s.open_browser = open_with_xdg;
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.print = [](const std::string& line) { std::cout << line << std::endl; };
  s.system_language = app::system_language;
  s.state_file = app::data_dir() / STATE_FILE_NAME;
  s.ui_dir = app::ui_dir();
  return s;
}

// A fired timer's callback runs on the timer's thread and may still run
// when the overlay is gone, so it reaches this and not the overlay. `move`
// counts the moves: a callback of an older one does nothing more.
struct PositionSave {
  std::mutex mu;
  std::shared_ptr<Timer> timer;
  // Raised by on_moved() under `mu`. If the save of move 3 fails after move 4 has come, the
  // callback sees 4 and does not arm itself again.
  std::uint64_t move = 0;
  // Set by the controller's destructor; it stops a callback that is already past its timer's
  // cancel from arming a retry.
  bool closed = false;
};

namespace {

// Arms the save of `p` for move `move` of `save`; a failed save arms
// itself again after `retry` seconds, unless a newer move or the end came.
// The caller holds save->mu.
void arm_save(const std::shared_ptr<PositionSave>& save, const StartTimer& start,
              const std::filesystem::path& file, Point p, std::uint64_t move, double delay, double retry) {
  // Weak: the timer is held by `save` itself.
  std::weak_ptr<PositionSave> weak = save;
  save->timer = start(delay, [weak, start, file, p, move, retry] {
    std::string error;
    // The file is written without holding the save's mutex, so a slow disk does not hold up the
    // GUI thread in on_moved(). The shared state is needed only after a failure.
    if (save_position(file, p, &error)) return;
    window_log()->debug("panel konumu kaydedilemedi; {} sn sonra tekrar\n{}", retry, error);
    const auto save = weak.lock();
    if (!save) return;
    std::lock_guard lk(save->mu);
    if (save->closed || save->move != move) return;
    // The present `retry` becomes the next delay, and its double, capped, the one after. With
    // saves that keep failing the waits are 0.6, 2, 4, 8, 16, 32, 60 and then 60 seconds each
    // time.
    arm_save(save, start, file, p, move, retry, std::min(retry * 2, SAVE_RETRY_MOST_S));
  });
}

}  // namespace

Overlay::Overlay(const config::Config& cfg, WindowSystem& ws, OverlayServices services)
    : cfg_(cfg), ws_(ws), services_(std::move(services)), save_(std::make_shared<PositionSave>()) {}

Overlay::~Overlay() {
  {
    // Cancelling stops a save that still waits; `closed` handles one whose callback has already
    // started.
    std::lock_guard lk(save_->mu);
    save_->closed = true;
    if (save_->timer) save_->timer->cancel();
  }
  std::lock_guard lk(tray_mu_);
  if (tray_timer_) tray_timer_->cancel();
}

void Overlay::attach_window(HostWindow* window) { window_.store(window); }
void Overlay::attach_hotkeys(Hotkeys* hotkeys) { hotkeys_.store(hotkeys); }

// ---------------------------------------------------------------------------
// Lifecycle.

void Overlay::before_show() {
  HostWindow* window = window_.load();
  if (!window) return;
  // The id must be stored before the calls below: apply_styles() does nothing while it is 0,
  // scale() would answer 1.0, and work_area() would fall back to the whole screen.
  hwnd_.store(window->native_id());
  apply_styles();
  place();
  add_tray();
}

void Overlay::show_panel() {
  window_log()->info("panel shown on request");
  {
    std::lock_guard lk(lock_);
    // Clearing the user's own hide also hands visibility back to vrchat_cycle(), which leaves the
    // panel alone while this flag is set. The other branch covers a panel hidden by the game
    // watch.
    if (user_hidden_.load()) {
      user_hidden_.store(false);
      show_window();
    } else if (hidden_.load()) {
      show_window();
    }
  }
  // The panel was asked for, not hovered over, so hover_pass() must not lock it again when the
  // pointer leaves.
  by_hover_.store(false);
  set_interactive(true);
}

void Overlay::quit() {
  // Stored before close(), because the closing thread reads the code when it has to end the
  // process itself.
  exit_code_.store(state::PANEL_QUIT_CODE);
  close();
}

void Overlay::close() {
  // Only the first call starts a closing thread; later ones return here.
  if (closing_.exchange(true)) return;
  // Waiting for the window to be shown can take up to close_wait_s, so the caller, possibly the
  // GUI thread, must not do it.
  services_.in_thread([this] { close_when_ready(); });
}

void Overlay::close_when_ready() {
  HostWindow* window = window_.load();
  // With no window, or one that did not appear in time, there is nothing to destroy, so the
  // process ends directly. Otherwise destroy() is tried, and the direct exit is used only when it
  // throws.
  if (!window || !window->wait_shown(services_.close_wait_s)) {
    services_.exit_now(exit_code_.load());
    return;
  }
  try {
    window->destroy();
  } catch (const std::exception&) {
    log_current_exception(*window_log(), LogLevel::WARNING, "panel window did not close");
    services_.exit_now(exit_code_.load());
  }
}

// ---------------------------------------------------------------------------
// Interactivity and visibility.

void Overlay::apply_styles() {
  const WindowId id = hwnd_.load();
  if (!id) return;
  const bool on = interactive_.load();
  // Locked: pointer input passes through and a click never takes the
  // keyboard; the opacity is the same in both states.
  ws_.set_click_through(!on);
  ws_.set_accept_focus(on);
  ws_.set_opacity(opacity_cardinal(alpha_of(cfg_.overlay.opacity)));
  ws_.flush();
}

void Overlay::set_interactive(bool on, bool focus, const std::string& reason) {
  {
    std::lock_guard lk(lock_);
    // Without a window id nothing changes: the flag keeps its value and the page is not told.
    const WindowId id = hwnd_.load();
    if (!id) return;
    // Stored first, because apply_styles() reads the flag to choose between passing clicks through
    // and accepting them.
    interactive_.store(on);
    apply_styles();
    if (on) {
      if (hidden_.load()) show_window();
      if (focus) ws_.activate(id);
    } else {
      // The keyboard goes to the game only when the panel holds it; locking while the user types
      // in some other program leaves the focus there. `focus` plays no part when locking.
      const auto active = ws_.active_window();
      if (active && *active == id) focus_game();
    }
  }
  // Sent after this call's own hold on `lock_` has ended. A caller such as toggle_hidden() may
  // still hold the recursive mutex around it.
  js(interactive_script(on, reason));
}

void Overlay::toggle_interactive() {
  if (interactive_.load()) {
    lock();
    return;
  }
  by_hover_.store(false);
  set_interactive(true);
}

void Overlay::lock() {
  by_hover_.store(false);
  // Disarms hovering: with the pointer still resting on the panel, the next hover_pass() would
  // otherwise unlock it at once. The pointer has to leave the window before hovering works again.
  hover_armed_.store(false);
  set_interactive(false);
}

void Overlay::hide_window() {
  HostWindow* window = window_.load();
  if (!window || hidden_.load()) return;
  hidden_.store(true);
  window->hide();
}

void Overlay::show_window() {
  HostWindow* window = window_.load();
  // Does nothing for a visible window, so callers may ask freely. The styles are applied again
  // after each real show.
  if (!window || !hidden_.load()) return;
  hidden_.store(false);
  window->show();
  apply_styles();
}

void Overlay::toggle_hidden() {
  std::lock_guard lk(lock_);
  // Toggles the user's wish, not the actual visibility: a panel already hidden by the game watch
  // becomes hidden by the user as well.
  const bool now_hidden = !user_hidden_.load();
  user_hidden_.store(now_hidden);
  if (now_hidden) {
    // Locking comes before hiding, so that a panel holding the keyboard can pass it to the game
    // while its window is still there.
    if (interactive_.load()) lock();
    hide_window();
    // The tray icon is named only when it was created and has not been found missing; otherwise
    // the line names a second run.
    const std::string back = tray_missing_.load() || !tray_.load() ? " or a second `" + std::string(app::SLUG) + " run`"
                                                                   : " or the tray icon";
    services_.print("  " + std::string(app::NAME) + " panel hidden (" + pretty_hotkey(cfg_.overlay.hotkey_hide) +
                    back + " brings it back). Translation keeps running.");
  } else {
    show_window();
  }
}

void Overlay::hover_pass() {
  const WindowId id = hwnd_.load();
  if (!id || hidden_.load()) return;
  const auto p = ws_.pointer();
  if (!p) return;
  const auto r = ws_.window_rect(id);
  if (!r) return;
  // The right and bottom edges are exclusive: a window from 100 to 400 contains x = 100 to 399.
  // `near` widens that by HOVER_PAD on each side, to 84 to 415.
  const bool inside = r->left <= p->x && p->x < r->right && r->top <= p->y && p->y < r->bottom;
  const bool near = r->left - HOVER_PAD <= p->x && p->x < r->right + HOVER_PAD && r->top - HOVER_PAD <= p->y &&
                    p->y < r->bottom + HOVER_PAD;
  if (inside) {
    if (!interactive_.load() && hover_armed_.load()) {
      by_hover_.store(true);
      // Unlocks without taking the focus, so the keyboard stays with the game while the mouse
      // works on the panel.
      set_interactive(true, false);
    }
    return;
  }
  hover_armed_.store(true);
  // Locks again only what hovering unlocked. Within the 16 pixel border nothing is locked or
  // unlocked, so a pointer trembling on the edge does not make the panel flicker between states.
  if (interactive_.load() && by_hover_.load() && !near) {
    by_hover_.store(false);
    set_interactive(false, true, "hover");
  }
}

std::optional<WindowId> Overlay::find_game_window() {
  for (const auto& w : ws_.client_windows())
    if (is_game_window(w)) return w.id;
  return std::nullopt;
}

void Overlay::focus_game() {
  if (auto game = find_game_window()) ws_.activate(*game);
}

void Overlay::vrchat_cycle() {
  // A panel hidden by the user stays hidden whether or not the game runs.
  if (!window_.load() || !hwnd_.load() || user_hidden_.load()) return;
  // The window list is searched before `lock_` is taken, which keeps the hold short.
  const bool running = find_game_window().has_value();
  std::lock_guard lk(lock_);
  if (running && hidden_.load()) {
    show_window();
  } else if (!running && !hidden_.load()) {
    if (interactive_.load()) lock();
    hide_window();
  }
}

// ---------------------------------------------------------------------------
// Placement.

double Overlay::scale() {
  const unsigned dpi = hwnd_.load() ? ws_.dpi() : 0;
  // 96 dpi is scale 1, so 144 gives 1.5. An unknown dpi, or no window yet, counts as 1.
  return dpi ? dpi / 96.0 : 1.0;
}

Rect Overlay::work_area() {
  if (const WindowId id = hwnd_.load()) {
    if (auto r = ws_.work_area(id)) return *r;
  }
  const Size s = ws_.screen_size();
  return Rect{0, 0, s.width, s.height};
}

void Overlay::place() {
  HostWindow* window = window_.load();
  if (!window) return;
  const double sc = scale();
  const Rect work = work_area();
  const Size size = window->outer_size();
  // A saved position that is no longer on the work area, for instance after a monitor was removed,
  // is ignored and the configured anchor is used.
  if (auto saved = load_position(services_.state_file); saved && on_screen(work, *saved)) {
    window->set_location(saved->x, saved->y);
    // From here on resize() changes only the size and leaves the position alone.
    placed_from_state_.store(true);
    return;
  }
  const Point p = anchor_position(work, size.width, size.height, sc, cfg_.overlay.anchor, cfg_.overlay.margin);
  window->set_location(p.x, p.y);
}

void Overlay::resize(int width, int height) {
  HostWindow* window = window_.load();
  if (!window || !hwnd_.load()) return;
  std::lock_guard lk(lock_);
  const double sc = scale();
  const Rect work = work_area();
  // The page's numbers are bounded before anything is computed from them.
  const Size size = bound_size(width, height, work, sc);
  window->resize(size.width, size.height);
  if (placed_from_state_.load()) return;
  // The bounded size is in logical units while the work area is not, so it is scaled up for the
  // anchor and the result scaled back for move(). At scale 1.5 a width of 400 counts as 600, and a
  // left edge of 900 is passed on as 600.
  Point p = anchor_position(work, static_cast<int>(size.width * sc), static_cast<int>(size.height * sc), sc,
                            cfg_.overlay.anchor, cfg_.overlay.margin);
  // A panel as wide as the work area keeps its left edge on it.
  p.x = std::max(p.x, work.left);
  p.y = std::max(p.y, work.top);
  window->move(static_cast<int>(p.x / sc), static_cast<int>(p.y / sc));
}

void Overlay::on_moved(int x, int y) {
  placed_from_state_.store(true);
  std::lock_guard lk(save_->mu);
  // Each move replaces the waiting save, so a drag with many events writes once, SAVE_DELAY_S
  // after the last one. Raising `move` also outdates a callback that cancel() came too late for.
  if (save_->timer) save_->timer->cancel();
  arm_save(save_, services_.start_timer, services_.state_file, Point{x, y}, ++save_->move, SAVE_DELAY_S,
           SAVE_RETRY_FIRST_S);
}

// ---------------------------------------------------------------------------
// Tray.

void Overlay::add_tray() {
  HostWindow* window = window_.load();
  if (!window) return;
  const auto language = tray_language(cfg_.ui.language, services_.system_language);
  auto [show_text, quit_text] = tray_texts(language, app::NAME);
  TraySpec spec{std::string(app::NAME), show_text, quit_text, (services_.ui_dir / "icon.ico").string()};
  const std::string error = window->add_tray(spec);
  // An empty text means success. On failure `tray_` stays false, so the hide line does not mention
  // an icon and remove_tray() has nothing to do.
  if (!error.empty()) {
    window_log()->warn("tray icon could not be created\n{}", error);
    return;
  }
  tray_.store(true);
  if (services_.start_timer) {
    std::lock_guard lk(tray_mu_);
    tray_timer_ = services_.start_timer(services_.tray_check_s, [this] { check_tray(); });
  }
}

void Overlay::check_tray() {
  HostWindow* window = window_.load();
  if (!window || !tray_.load() || window->tray_embedded()) return;
  tray_missing_.store(true);
  window_log()->warn("no system tray shows the tray icon; {} or a second `{} run` brings a hidden panel back",
                     pretty_hotkey(cfg_.overlay.hotkey_hide), app::SLUG);
}

void Overlay::remove_tray() {
  // The exchange lets only one caller remove the icon, and none if it was never made.
  if (!tray_.exchange(false)) return;
  if (HostWindow* window = window_.load()) window->remove_tray();
}

void Overlay::tray_click(int button) {
  // show_panel() takes `lock_`, whose holders may be waiting on the GUI thread, so it must not run
  // on the thread that delivers the click. Other buttons are ignored.
  if (button == 1) services_.in_thread([this] { show_panel(); });
}

void Overlay::tray_item(int index) {
  if (index == 0) services_.in_thread([this] { show_panel(); });
  if (index == 1) services_.in_thread([this] { quit(); });
}

// ---------------------------------------------------------------------------
// Bridge.

nlohmann::ordered_json Overlay::info() {
  // The page asks once it has loaded, and again after each reload: each
  // call is the page's arrival. Nothing of the answer is logged.
  window_log()->info("panel page loaded");
  nlohmann::ordered_json brand = nlohmann::ordered_json::object();
  for (const auto& [k, v] : app::info()) brand[k] = v;
  Hotkeys* hk = hotkeys_.load();
  const auto token = services_.getenv ? services_.getenv(std::string(state::CONTROL_TOKEN_ENV).c_str()) : std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = std::string(app::VERSION);
  out["brand"] = brand;
  // An unset token reaches the page as an empty string, so the key is present in each answer.
  out["token"] = token.value_or("");
  out["host"] = cfg_.overlay.host;
  out["port"] = cfg_.overlay.port;
  out["hotkey"] = pretty_hotkey(cfg_.overlay.hotkey);
  out["hotkey_hide"] = pretty_hotkey(cfg_.overlay.hotkey_hide);
  out["failed_hotkeys"] = hk ? hk->failed() : std::vector<std::string>{};
  return out;
}

bool Overlay::open_url(const nlohmann::json* value) {
  const std::string url = url_text(value);
  // The check comes before anything is started. False means the address was refused; true means
  // only that it was handed to the opener, not that a browser appeared.
  if (!url_allowed(url)) return false;
  // A copy, so the new thread needs nothing of this object, which may be gone before the browser
  // starts.
  auto opener = services_.open_browser;
  services_.in_thread([opener, url] {
    if (opener) opener(url);
  });
  return true;
}

void Overlay::js(const std::string& code) {
  HostWindow* window = window_.load();
  if (!window) return;
  // An exception here is logged and goes no further, so a state change made by set_interactive()
  // stands even when the page could not be told.
  try {
    window->eval_js(code);
  } catch (const std::exception&) {
    log_current_exception(*window_log(), LogLevel::DEBUG, "js calistirilamadi");
  }
}

nlohmann::ordered_json Overlay::api_call(const std::string& op, const nlohmann::json& args) {
  auto arg = [&](std::size_t i) -> const nlohmann::json* {
    // A missing argument, or arguments that are not an array, give a null pointer, which the
    // parsing helpers receive in place of a value.
    return args.is_array() && i < args.size() ? &args[i] : nullptr;
  };
  if (op == "resize") {
    const int w = size_argument(arg(0), "width");
    const int h = size_argument(arg(1), "height");
    resize(w, h);
    return true;
  }
  if (op == "lock") {
    lock();
    return true;
  }
  if (op == "hide") {
    // The page's "hide" is a toggle: for a panel the user has already hidden it brings it back.
    toggle_hidden();
    return true;
  }
  if (op == "quit") {
    quit();
    return true;
  }
  if (op == "open_url") return open_url(arg(0));
  if (op == "info") return info();
  // BridgeWorker::run() catches this and sends its text to the page as a failed reply.
  throw std::invalid_argument("unknown operation: " + op);
}

BridgeWorker::BridgeWorker(Overlay& overlay) : overlay_(overlay) {
  // Started in the constructor's body, when the mutex, the queue and the flag that run() uses are
  // already built.
  thread_ = start_named_thread("zorvik-bridge", [this] { run(); });
}

BridgeWorker::~BridgeWorker() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for the call in progress, so the Overlay must outlive this object.
  if (thread_.joinable()) thread_.join();
}

void BridgeWorker::post(std::string op, std::string args_json, Reply reply) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    calls_.push_back({std::move(op), std::move(args_json), std::move(reply)});
  }
  cv_.notify_one();
}

void BridgeWorker::run() {
  for (;;) {
    Call call;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !calls_.empty(); });
      // Tested before the queue is looked at: calls still waiting at the end are dropped without a
      // reply, as are those posted later.
      if (stopping_) return;
      // The call is moved out and the mutex released before it runs, so post() does not wait
      // behind a slow operation.
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    bool ok = true;
    std::string out;
    try {
      text::JsonFault fault;
      std::optional<nlohmann::json> args = text::read_json(call.args, &fault);
      if (!args) throw std::runtime_error(fault.message);
      // dump() stays inside the try because it throws on strings that are not valid UTF-8; that
      // too becomes a failed reply instead of ending the thread.
      out = overlay_.api_call(call.op, *args).dump();
    } catch (const std::exception& e) {
      ok = false;
      out = e.what();
    }
    if (call.reply) call.reply(ok, out);
  }
}

}  // namespace zorvik::overlay
