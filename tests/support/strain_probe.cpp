#include "support/strain_probe.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "zorvik/platform/thread.h"

namespace zorvik::testing {

namespace {

std::string milliseconds(std::chrono::microseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(t.count()) / 1000.0);
  return buf;
}

// The time-sharing class at the nice value of this process, which the
// programs it starts inherit: whatever thread started the probe, it runs
// as they do.
void take_a_users_priority() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
}

}  // namespace

StrainProbe::StrainProbe(std::chrono::microseconds buffer) : buffer_(buffer) {
  thread_ = start_named_thread("zorvik-strain", [this] { run(); });
}

StrainProbe::~StrainProbe() { stop(); }

void StrainProbe::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void StrainProbe::hold(std::chrono::milliseconds pause) {
  std::lock_guard held(hold_mutex_);
  std::this_thread::sleep_for(pause);
}

void StrainProbe::run() {
  take_a_users_priority();
  using Clock = std::chrono::steady_clock;
  auto planned = Clock::now();
  while (!stopping_.load()) {
    planned += STEP;
    std::this_thread::sleep_until(planned);
    // A test's hold keeps the thread here, as a loaded machine keeps it
    // from its turn.
    { std::lock_guard held(hold_mutex_); }
    const auto woke = Clock::now();
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(woke - planned);
    if (late.count() > longest_us_.load()) longest_us_.store(late.count());
    if (late > buffer_) beyond_.fetch_add(1);
    steps_.fetch_add(1);
    // The next step counts from this wake: one hold, one late wake.
    planned = woke;
  }
}

std::string StrainProbe::verdict() const {
  if (!held_beyond_buffer()) return {};
  const int n = holds_beyond_buffer();
  return "a thread at a user's priority was held up to " + milliseconds(longest_hold()) + ", " + std::to_string(n) +
         (n == 1 ? " time" : " times") + " longer than the " + milliseconds(buffer_) + " buffer";
}

std::string StrainProbe::figures() const {
  return "longest hold " + milliseconds(longest_hold()) + ", buffer " + milliseconds(buffer_);
}

}  // namespace zorvik::testing
