#include "zorvik/platform/thread.h"

#include <pthread.h>

#include <exception>

#include "zorvik/platform/log.h"

namespace zorvik {

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    // Linux limits thread names to 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      log_current_exception(*get_logger("zorvik.app"), LogLevel::ERROR,
                            "unhandled error in thread " + (name.empty() ? std::string("?") : name));
    }
  });
}

}  // namespace zorvik
