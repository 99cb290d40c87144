#pragma once
// One engine at a time, and the signals between the program's processes:
//  - the single-instance lock, held by an engine for its whole life;
//  - the show request, by which a later start brings the running panel
//    to the front;
//  - the per-engine panel-quit event and the engine watch, by which the
//    panel closes when its engine asks it to or dies.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "zorvik/platform/named_objects.h"

namespace zorvik::app {

// "Murvane.instance", "Murvane.show".
extern const std::string MUTEX_NAME;
extern const std::string SHOW_EVENT;

// True when this process may run as the engine: it now holds the lock (kept
// until the process ends), or no lock can be had at all (logged as a
// warning). False when another process holds it, also a second call in the
// process that holds it.
bool acquire();

// True when the show event of a running panel was found and signalled.
bool show_running();

// "Murvane.panel-quit.<pid>".
std::string quit_event_name(long engine_pid);

// The panel-quit event of `engine_pid`: opens the existing one, or makes
// a new, unset one. Nullptr when it cannot be made.
std::unique_ptr<platform::ManualResetEvent> create_quit_event(long engine_pid);

// Runs `on_show` once per show request (requests arriving while it runs
// coalesce into one more call) on the thread "zorvik-show", until stop().
class ShowListener {
 public:
  explicit ShowListener(std::function<void()> on_show);
  ~ShowListener();
  void start();
  // Ends the listener at its next wait; a pending show request is served
  // first. Safe to call twice or before start.
  void stop();

 private:
  void run();
  std::function<void()> on_show_;
  std::unique_ptr<platform::AutoResetEvent> event_;
  platform::LocalEvent halt_;
  std::thread thread_;
};

// Watches the engine: calls `on_gone` (at most once, on the thread
// "zorvik-engine-watch") when the engine process ends or its quit event is
// set. Returns false (and starts nothing) when neither can be watched, also
// for a pid of 0 or less. The thread is detached.
bool watch_engine(long engine_pid, std::function<void()> on_gone);

}  // namespace zorvik::app
