/*
 * Stands in for the window system, host window, key grabber and timer source with in-memory
 * objects whose answers are plain public fields. A test sets those fields, runs the code under
 * test, then reads back the recorded calls, counters and last values. The window system and the
 * host each keep their own ordered text log, so order can be checked within one fake but not
 * between the two. Timers are queued rather than run, and their callbacks execute on the thread
 * that calls fire_all.
 */
#pragma once
// A scripted desktop for the panel's rules: a window system that records
// what was asked of it, a host window, a key grabber and timers that fire
// when the test says so.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvik/overlay/gui_host.h"
#include "zorvik/overlay/overlay.h"

namespace zorvik::testing {

class FakeWindowSystem : public overlay::WindowSystem {
 public:
  std::vector<overlay::ClientWindow> client_windows() override {
    std::lock_guard lk(mu);
    return clients;
  }
  std::optional<overlay::WindowId> active_window() override {
    std::lock_guard lk(mu);
    return active;
  }
  // Moves the active window as well as logging, so a later active_window() returns this id.
  // Repeated activations of one id are each kept in activations.
  void activate(overlay::WindowId id) override {
    std::lock_guard lk(mu);
    activations.push_back(id);
    active = id;
    calls.push_back("activate " + std::to_string(id));
  }
  std::optional<overlay::Point> pointer() override {
    std::lock_guard lk(mu);
    return cursor;
  }
  std::optional<overlay::Rect> window_rect(overlay::WindowId id) override {
    std::lock_guard lk(mu);
    auto it = rects.find(id);
    // A window without an entry in rects has no geometry, which lets a test script one that has
    // vanished.
    if (it == rects.end()) return std::nullopt;
    return it->second;
  }
  // This answer and the next two are read without taking mu, so set their fields before another
  // thread can call in.
  unsigned dpi() override { return xft_dpi; }
  std::optional<overlay::Rect> work_area(overlay::WindowId) override { return work; }
  overlay::Size screen_size() override { return screen; }
  void set_click_through(bool on) override {
    std::lock_guard lk(mu);
    click_through = on;
    calls.push_back(on ? "click-through on" : "click-through off");
  }
  void set_accept_focus(bool on) override {
    std::lock_guard lk(mu);
    accept_focus = on;
    calls.push_back(on ? "focus on" : "focus off");
  }
  void set_opacity(std::uint32_t cardinal) override {
    std::lock_guard lk(mu);
    opacity = cardinal;
    calls.push_back("opacity");
  }
  void flush() override {
    std::lock_guard lk(mu);
    ++flushes;
    calls.push_back("flush");
  }

  std::mutex mu;
  std::vector<overlay::ClientWindow> clients;
  std::optional<overlay::WindowId> active;
  std::vector<overlay::WindowId> activations;
  std::optional<overlay::Point> cursor;
  std::map<overlay::WindowId, overlay::Rect> rects;
  unsigned xft_dpi = 0;
  std::optional<overlay::Rect> work = overlay::Rect{0, 0, 1280, 800};
  overlay::Size screen{1280, 800};
  // Stays empty until the first set_click_through call, so a test can tell "never asked" from
  // "asked for off". accept_focus and opacity work the same way.
  std::optional<bool> click_through;
  std::optional<bool> accept_focus;
  std::optional<std::uint32_t> opacity;
  int flushes = 0;
  std::vector<std::string> calls;
};

class FakeHost : public overlay::HostWindow {
 public:
  overlay::WindowId native_id() override { return id; }
  void hide() override {
    std::lock_guard lk(mu);
    visible = false;
    calls.push_back("hide");
  }
  void show() override {
    std::lock_guard lk(mu);
    visible = true;
    calls.push_back("show");
  }
  // Logs the request and leaves size alone: after resize(500, 600), outer_size() still reports
  // 312x400 unless the test changes size itself.
  void resize(int w, int h) override {
    std::lock_guard lk(mu);
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void move(int x, int y) override {
    std::lock_guard lk(mu);
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
  overlay::Size outer_size() override { return size; }
  // Unlike move, this also stores the point, so location holds the latest position while calls
  // holds the history.
  void set_location(int x, int y) override {
    std::lock_guard lk(mu);
    location = overlay::Point{x, y};
    calls.push_back("location " + std::to_string(x) + "," + std::to_string(y));
  }
  void eval_js(const std::string& code) override {
    std::lock_guard lk(mu);
    scripts.push_back(code);
    // The script is recorded before the throw, so a failed call still shows up in scripts.
    if (js_throws) throw std::runtime_error("page gone");
  }
  // Returns the scripted answer at once without sleeping; the requested timeout is kept in waited.
  bool wait_shown(double seconds) override {
    std::lock_guard lk(mu);
    waited.push_back(seconds);
    return shown;
  }
  void destroy() override {
    std::lock_guard lk(mu);
    // Counted before the throw, so a failing destroy is still visible as an attempt.
    ++destroys;
    if (destroy_throws) throw std::runtime_error("cannot destroy");
  }
  std::string add_tray(const overlay::TraySpec& spec) override {
    std::lock_guard lk(mu);
    tray = spec;
    return tray_error;
  }
  void remove_tray() override {
    std::lock_guard lk(mu);
    ++tray_removals;
  }
  bool tray_embedded() override {
    std::lock_guard lk(mu);
    ++tray_checks;
    return tray_embedded_answer;
  }
  int tray_checks = 0;
  bool tray_embedded_answer = true;
  // Returns the log and empties it under one lock, so each batch holds just the calls made since
  // the previous take. Other recorded state, such as visible and scripts, is not reset.
  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu);
    auto out = calls;
    calls.clear();
    return out;
  }

  std::mutex mu;
  overlay::WindowId id = 0x400001;
  bool visible = true;
  overlay::Size size{312, 400};
  std::optional<overlay::Point> location;
  std::vector<std::string> scripts;
  std::vector<std::string> calls;
  bool js_throws = false;
  bool shown = true;
  std::vector<double> waited;
  int destroys = 0;
  bool destroy_throws = false;
  std::optional<overlay::TraySpec> tray;
  std::string tray_error;
  int tray_removals = 0;
};

class FakeGrabber : public overlay::KeyGrabber {
 public:
  std::uint32_t keycode_for(std::uint32_t keysym) override {
    auto it = keycodes.find(keysym);
    // Zero means the keysym has no key in the map.
    return it == keycodes.end() ? 0 : it->second;
  }
  bool grab(std::uint32_t mods, std::uint32_t keycode) override {
    // The match is on the exact pair: with {4, 30} held elsewhere, {6, 30} is still granted. A
    // refused grab is not added to grabs.
    if (held_elsewhere.count({mods, keycode})) return false;
    grabs.push_back({mods, keycode});
    return true;
  }
  void ungrab(std::uint32_t mods, std::uint32_t keycode) override { ungrabs.push_back({mods, keycode}); }

  // space, a..z (38 + letter index), F1..F12.
  std::map<std::uint32_t, std::uint32_t> keycodes = [] {
    std::map<std::uint32_t, std::uint32_t> m{{0x20, 65}};
    // Codes run consecutively in alphabet order: 'a' gets 24, 'c' gets 26 and 'z' gets 49.
    for (std::uint32_t c = 'a'; c <= 'z'; ++c) m[c] = 24 + (c - 'a');
    // Twelve consecutive keysyms map to 67 through 78, clear of the letters and of space at 65.
    for (std::uint32_t f = 0; f < 12; ++f) m[0xffbe + f] = 67 + f;
    return m;
  }();
  std::set<std::pair<std::uint32_t, std::uint32_t>> held_elsewhere;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> grabs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ungrabs;
};

// Timers that fire only when the test fires them.
class FakeTimers {
 public:
  struct Pending : overlay::Timer {
    void cancel() override { cancelled = true; }
    double seconds = 0;
    std::function<void()> fn;
    bool cancelled = false;
  };
  overlay::StartTimer starter() {
    // The returned function captures this, so the FakeTimers object must outlive every copy of it.
    // The timer is shared between the caller, who can cancel it, and the queue, which keeps it
    // alive until it is fired or dropped.
    return [this](double s, std::function<void()> fn) {
      auto t = std::make_shared<Pending>();
      t->seconds = s;
      t->fn = std::move(fn);
      std::lock_guard lk(mu);
      timers.push_back(t);
      return t;
    };
  }
  // Fires every timer not cancelled; returns how many fired.
  int fire_all() {
    std::vector<std::shared_ptr<Pending>> due;
    {
      std::lock_guard lk(mu);
      // Takes the whole queue and releases mu before any callback runs. A callback that starts a
      // new timer locks mu again, which would deadlock if it were still held; the new timer waits
      // for the next fire_all.
      due.swap(timers);
    }
    int fired = 0;
    for (auto& t : due) {
      // Checked at each timer's turn, so a callback can cancel a later one in the same batch. With
      // three queued and the first cancelling the second, the result is 2. Cancelled timers leave
      // the queue too.
      if (t->cancelled) continue;
      t->fn();
      ++fired;
    }
    return fired;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<Pending>> timers;
};

}  // namespace zorvik::testing
