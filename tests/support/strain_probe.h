#pragma once
// How long the machine holds up an ordinary process: a thread at a user's
// priority (the time-sharing class, at this process's own nice value, which
// the program's processes started from here share) that sleeps in short
// steps and records how late it wakes. The test's reference sound plays in
// a real-time class, as the sound server does, and so cannot show a load
// that keeps ordinary processes from their turn while it plays on: the
// probe does. A run of the program in which the probe was held up for
// longer than the program's stream buffer could have lost sound to the
// machine and says nothing of the program.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace zorvik::testing {

class StrainProbe {
 public:
  static constexpr std::chrono::milliseconds STEP{2};

  // Starts the probe; `buffer` is the sound the program's stream keeps in
  // hand, the hold it rides out without a gap.
  explicit StrainProbe(std::chrono::microseconds buffer);
  ~StrainProbe();
  StrainProbe(const StrainProbe&) = delete;
  StrainProbe& operator=(const StrainProbe&) = delete;

  // Ends the probe's thread; its figures stay. Stopping twice is harmless.
  void stop();

  // Keeps the probe's thread from running for `pause` (the caller waits it
  // out): the hold a loaded machine puts on an ordinary process.
  void hold(std::chrono::milliseconds pause);

  std::chrono::microseconds buffer() const { return buffer_; }
  // The latest it woke after a step, so far.
  std::chrono::microseconds longest_hold() const { return std::chrono::microseconds(longest_us_.load()); }
  // How many of its wakes came later than the buffer.
  int holds_beyond_buffer() const { return beyond_.load(); }
  bool held_beyond_buffer() const { return holds_beyond_buffer() > 0; }
  // Steps taken so far (from the first on, it runs at its priority).
  long steps() const { return steps_.load(); }
  // Empty while it kept to its steps within the buffer, else its figures
  // ("a thread at a user's priority was held up to 312.0 ms, 3 times longer
  // than the 50.0 ms buffer").
  std::string verdict() const;
  // Its figures whatever they were ("longest hold 1.2 ms, buffer 50.0 ms").
  std::string figures() const;

 private:
  void run();

  const std::chrono::microseconds buffer_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> longest_us_{0};
  std::atomic<int> beyond_{0};
  std::atomic<long> steps_{0};
  // Held by hold() for its pause; the probe takes it after every step.
  std::mutex hold_mutex_;
  std::thread thread_;
};

}  // namespace zorvik::testing
