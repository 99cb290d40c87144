#pragma once
// The one way to start a named thread ("zorvik-capture", "zorvik-osc"), and
// the flag such threads report on and wait for.
//
// The thread carries its name (visible in debuggers and `ps -L`); an
// exception escaping `body` is logged as "unhandled error in thread <name>"
// and ends only that thread: the process lives on.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorvik {

std::thread start_named_thread(std::string name, std::function<void()> body);

namespace platform {

// A flag that threads set, clear and wait on (the stop request of a
// supervisor, the start and end reports of a worker).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `seconds` passed; whether it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform

}  // namespace zorvik
