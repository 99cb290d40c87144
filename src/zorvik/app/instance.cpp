/*
 * Keeps a second engine from running and carries signals between the program's processes through
 * named objects in one runtime folder. acquire() takes the lock; show_running() signals the event
 * on which a ShowListener thread waits in the running panel. watch_engine() waits on the engine's
 * process and its quit event together, so either one triggers the callback.
 */
#include "zorvik/app/instance.h"

#include <mutex>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::app {
namespace {

std::filesystem::path runtime() { return platform::runtime_dir(SLUG); }

std::unique_ptr<platform::NamedLock>& instance_lock() {
  // Allocated and never deleted, so static destruction at exit cannot release the lock early.
  static auto* lock = new std::unique_ptr<platform::NamedLock>();  // kept until exit
  return *lock;
}

}  // namespace

const std::string MUTEX_NAME = std::string(NAME) + ".instance";
const std::string SHOW_EVENT = std::string(NAME) + ".show";

bool acquire() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string error;
  std::unique_ptr<platform::NamedLock> held;
  auto r = platform::NamedLock::acquire(runtime(), MUTEX_NAME, &held, &error);
  switch (r) {
    case platform::NamedLock::Result::ACQUIRED:
      // A second acquire by this process conflicts with the first's lock,
      // so only the first gets here.
      instance_lock() = std::move(held);
      return true;
    case platform::NamedLock::Result::TAKEN:
      return false;
    case platform::NamedLock::Result::UNAVAILABLE:
      get_logger("zorvik.instance")->warn("single-instance mutex unavailable (error {})", error);
      // Failing to get any lock must not keep the program from starting, so this counts as
      // success.
      return true;
  }
  return true;
}

bool show_running() { return platform::signal_auto_reset_event(runtime(), SHOW_EVENT); }

std::string quit_event_name(long engine_pid) {
  return std::string(NAME) + ".panel-quit." + std::to_string(engine_pid);
}

std::unique_ptr<platform::ManualResetEvent> create_quit_event(long engine_pid) {
  return platform::ManualResetEvent::create(runtime(), quit_event_name(engine_pid));
}

ShowListener::ShowListener(std::function<void()> on_show)
    : on_show_(std::move(on_show)), event_(platform::AutoResetEvent::create(runtime(), SHOW_EVENT)) {}

ShowListener::~ShowListener() {
  stop();
  // The thread uses event_ and halt_, so it must end before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

void ShowListener::start() {
  if (thread_.joinable()) return;
  thread_ = start_named_thread("zorvik-show", [this] { run(); });
}

void ShowListener::stop() { halt_.set(); }

void ShowListener::run() {
  // Without a usable halt_ the wait could not be stopped and the destructor would hang in join().
  if (!event_ || halt_.poll_fd() < 0) return;
  for (;;) {
    auto which = platform::wait_any({event_.get(), &halt_});
    // Index 0 is the show event; halt_ or a failed wait ends the loop.
    if (which != std::optional<std::size_t>(0)) return;
    try {
      on_show_();
    } catch (...) {
      log_current_exception(*get_logger("zorvik.instance"), LogLevel::ERROR, "show request failed");
    }
  }
}

bool watch_engine(long engine_pid, std::function<void()> on_gone) {
  if (engine_pid <= 0) return false;
  auto proc = platform::ProcessHandle::open(static_cast<pid_t>(engine_pid));
  auto quit = create_quit_event(engine_pid);
  if (!proc && !quit) return false;
  // The detached thread outlives this call, so the lambda owns both handles.
  auto t = start_named_thread(
      "zorvik-engine-watch",
      [proc = std::shared_ptr<platform::ProcessHandle>(std::move(proc)),
       quit = std::shared_ptr<platform::ManualResetEvent>(std::move(quit)), on_gone = std::move(on_gone)] {
        std::vector<platform::Waitable*> objects;
        if (proc) objects.push_back(proc.get());
        if (quit) objects.push_back(quit.get());
        // There is no loop, so on_gone runs at most once; a failed wait skips it.
        if (platform::wait_any(objects)) on_gone();
      });
  t.detach();
  return true;
}

}  // namespace zorvik::app
