/*
 * Runs thread bodies behind a catch-all, and keeps a mutex-guarded flag that stays set until
 * cleared, so a late waiter still sees it.
 */
#include "zorvik/platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "zorvik/platform/log.h"

namespace zorvik {

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    // Linux limits thread names to 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // An exception leaving a thread's function would call std::terminate.
    try {
      body();
    } catch (...) {
      log_current_exception(*get_logger("zorvik.app"), LogLevel::ERROR,
                            "unhandled error in thread " + (name.empty() ? std::string("?") : name));
    }
  });
}

namespace platform {

void Event::set() {
  {
    // Under the lock, the change cannot slip between a waiter's check of the flag and its sleep,
    // which would lose the wake-up.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups; -1 becomes 0, a check without waiting.
  return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return set_; });
}

}  // namespace platform

}  // namespace zorvik
