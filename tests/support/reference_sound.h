#pragma once
// A sound of the test's own beside the program's: a steady tone that pacat
// plays into a private sink of the test server while another pacat records
// that sink's monitor, both outside the program and in a real-time class,
// as the test server's own threads are. When the machine or the server
// itself costs sound during a run, the reference loses some too; when only
// the program's sound broke, the fault is the program's. So a test that
// judges the continuity of real sound measures a run again only when its
// reference broke as well (measure_beside_reference).
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::testing {

// The verdict on a recording of the reference tone (`rate` Hz, mono): empty
// when it holds the tone without a break from its first loud block to its
// last, else what broke and where. Blocks of silence or of a wrong level
// are a gap the server played; a step of the tone's phase is sound the
// server discarded.
std::string reference_breaks(const std::vector<float>& recording, int rate);

class ReferenceSound {
 public:
  static constexpr int RATE = 48000;
  static constexpr double FREQ_HZ = 1031.0;  // prime: a lost stretch of almost any length steps its phase
  static constexpr double AMPLITUDE = 0.5;

  // Loads the private sink, starts the recorder and then the player, and
  // waits until the tone is recorded (ok() says whether it came).
  ReferenceSound();
  ~ReferenceSound();
  ReferenceSound(const ReferenceSound&) = delete;
  ReferenceSound& operator=(const ReferenceSound&) = delete;
  bool ok() const { return ok_; }

  // Keeps the player from its turn for `pause` (SIGSTOP, then SIGCONT): the
  // gap a loaded machine makes in the test's own sound.
  void hold_player(std::chrono::milliseconds pause);

  // Counts another instrument of the test's own as broken in this run (a
  // recorder of the test that lost sound): the run says nothing then either.
  void also_broke(const std::string& what) { extra_ += (extra_.empty() ? "" : "; ") + what; }

  // Stops both ends and judges what was recorded: empty when the reference
  // stayed whole, else what broke (the analysis's and the streams' own
  // reports). Called once; the destructor calls it when nobody did.
  std::string finish();

 private:
  int module_ = -1;
  pid_t player_ = -1;
  pid_t recorder_ = -1;
  std::filesystem::path folder_;
  bool ok_ = false;
  bool finished_ = false;
  std::string verdict_;
  std::string extra_;
};

// One run of a measurement beside the reference, and how many it took.
template <class T>
struct BesideReference {
  T value{};
  int runs = 0;
  // What broke in the references of the runs measured again.
  std::string reference_breaks;
};

// The time that the measurements of one case (one process) may take with
// their runs measured again, within the sound tests' ctest time-out of 300 s.
inline constexpr std::chrono::seconds CASE_MEASURING_BUDGET{240};

// When this process (one case) first measured beside a reference.
inline std::chrono::steady_clock::time_point first_measurement() {
  static const auto at = std::chrono::steady_clock::now();
  return at;
}

// Runs `run(reference)` with a fresh reference sound beside it. A run whose
// reference broke says nothing of the program and is measured again, as
// long as another run as long as the longest so far still ends within
// `budget` and within the case's CASE_MEASURING_BUDGET, counted from its
// first measurement (a second run is always made): a busy machine breaks
// some runs of a long measurement, and a count of runs would give up on it
// sooner than on a short one. The first run whose reference stayed whole is
// the one given back, to be judged whatever it measured, so a gap of ours
// fails on the run it came in. The program's own reports of lost sound
// decide nothing here.
template <class Run>
auto measure_beside_reference(Run&& run, std::chrono::seconds budget = std::chrono::seconds(150))
    -> BesideReference<decltype(run(std::declval<ReferenceSound&>()))> {
  using Clock = std::chrono::steady_clock;
  BesideReference<decltype(run(std::declval<ReferenceSound&>()))> out;
  const auto start = Clock::now();
  const auto deadline = std::min(start + budget, first_measurement() + CASE_MEASURING_BUDGET);
  Clock::duration longest{};
  for (;;) {
    const auto began = Clock::now();
    ReferenceSound reference;
    if (!reference.ok()) {
      ADD_FAILURE() << "the reference tone never reached its recorder";
      return out;
    }
    out.value = run(reference);
    ++out.runs;
    const std::string broke = reference.finish();
    if (broke.empty()) return out;
    out.reference_breaks += broke + "\n";
    longest = std::max(longest, Clock::now() - began);
    if (out.runs >= 2 && Clock::now() + longest > deadline) break;
    std::cerr << "measured again, the test's own reference sound broke: " << broke << "\n";
  }
  ADD_FAILURE() << "the test's own reference sound broke in every one of " << out.runs << " runs ("
                << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() << " s):\n"
                << out.reference_breaks;
  return out;
}

}  // namespace zorvik::testing
