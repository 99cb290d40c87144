#pragma once
// Reaches the panel controller's private state for its tests.
#include "zorvik/overlay/overlay.h"

namespace zorvik::testing {

class OverlayPeer {
 public:
  explicit OverlayPeer(overlay::Overlay& o) : o_(o) {}
  void set_hwnd(overlay::WindowId id) { o_.hwnd_.store(id); }
  overlay::WindowId hwnd() const { return o_.hwnd_.load(); }
  bool by_hover() const { return o_.by_hover_.load(); }
  bool hover_armed() const { return o_.hover_armed_.load(); }
  void set_hover_armed(bool v) { o_.hover_armed_.store(v); }
  bool placed_from_state() const { return o_.placed_from_state_.load(); }
  void set_placed_from_state(bool v) { o_.placed_from_state_.store(v); }
  bool tray() const { return o_.tray_.load(); }
  void apply_styles() { o_.apply_styles(); }
  void place() { o_.place(); }
  void hide_window() {
    std::lock_guard lk(o_.lock_);
    o_.hide_window();
  }
  // Holds the controller's lock for as long as `fn` runs.
  template <class F>
  void with_lock(F fn) {
    std::lock_guard lk(o_.lock_);
    fn();
  }

 private:
  overlay::Overlay& o_;
};

}  // namespace zorvik::testing
