#pragma once
// A sound of the test's own beside the program's: a steady tone that pacat
// plays into a private sink of the test server while another pacat records
// that sink's monitor, both outside the program and in a real-time class,
// as the test server's own threads are. When the machine or the server
// itself costs sound during a run, the reference loses some too; when only
// the program's sound broke, the fault is the program's. The reference's
// real-time class rides out a load that holds ordinary processes up, the
// program's among them: a strain probe at a user's priority runs beside it
// for that. So every test that judges real sound (its tone, level, gaps,
// onsets or echo) measures beside a reference (measure_beside_reference),
// and a run is measured again only when the test's own recorders lost
// sound, its reference broke as well, or the probe was held up for longer
// than the stream under test can absorb: that stream's own target latency.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/strain_probe.h"

namespace zorvik::testing {

// The verdict on a recording of the reference tone (`rate` Hz, mono): empty
// when it holds the tone without a break from its first loud block to its
// last, else what broke and where. Blocks of silence or of a wrong level
// are a gap the server played; a step of the tone's phase is sound the
// server discarded.
std::string reference_breaks(const std::vector<float>& recording, int rate);

// The continuity check of a steady tone of `freq_hz` at `amplitude`, fitted
// block by block (480 samples, 10 ms at 48 kHz) over all of `recording`:
// empty when every block holds the tone at its level and in phase with the
// first, else what broke and where (at most five breaks, then their count).
// A gap the server played shows as a block of a wrong level, sound lost or
// added as a step of the tone's phase. `level_tolerance` is a share of the
// amplitude.
std::string tone_breaks(const std::vector<float>& recording, int rate, double freq_hz, double amplitude,
                        double level_tolerance = 0.1);

// What the program's speaker (the model's voice on a cable, on the
// headphones) keeps in the server's hands, the `buffer` of its sound: its
// output streams ask for the device's high output latency, and a hold of
// the program shorter than that costs its sound nothing.
std::chrono::microseconds speaker_buffer();

class ReferenceSound {
 public:
  static constexpr int RATE = 48000;
  static constexpr double FREQ_HZ = 1031.0;  // prime: a lost stretch of almost any length steps its phase
  static constexpr double AMPLITUDE = 0.5;

  // Loads the private sink, starts the recorder and then the player, and
  // waits until the tone is recorded (ok() says whether it came); then
  // starts the strain probe with the program's stream `buffer`.
  explicit ReferenceSound(std::chrono::microseconds buffer);
  ~ReferenceSound();
  ReferenceSound(const ReferenceSound&) = delete;
  ReferenceSound& operator=(const ReferenceSound&) = delete;
  bool ok() const { return ok_; }

  // Keeps the player from its turn for `pause` (SIGSTOP, then SIGCONT): the
  // gap a loaded machine makes in the test's own sound.
  void hold_player(std::chrono::milliseconds pause);

  // The strain probe beside the reference (there once ok()).
  StrainProbe& probe() { return *probe_; }
  // The probe's figures ("longest hold ..."), or why there are none.
  std::string probe_figures() const { return probe_ ? probe_->figures() : "no probe"; }
  // Whether the probe was held up for longer than the buffer in this run.
  bool probe_held() const { return probe_ && probe_->held_beyond_buffer(); }

  // Counts what a recorder of the test's own lost in this run (`lost`
  // samples dropped or overruns its stream reported; nothing when 0): a
  // recording with a hole of the test's own says nothing of the program,
  // and the run is measured again.
  void recorder_lost(const std::string& recorder, long long lost);
  bool recorders_lost() const { return !lost_.empty(); }

  // Stops both ends and the probe and judges what was recorded: empty when
  // the reference stayed whole and the probe kept to its steps, else what
  // broke (the analysis's and the streams' own reports, the probe's
  // holds). Called once; the destructor calls it when nobody did.
  std::string finish();

 private:
  int module_ = -1;
  pid_t player_ = -1;
  pid_t recorder_ = -1;
  std::filesystem::path folder_;
  bool ok_ = false;
  bool finished_ = false;
  std::string verdict_;
  std::string lost_;
  std::unique_ptr<StrainProbe> probe_;
};

// What a run must keep to be judged. A check of a tone, a level, gaps or
// onsets (`sound`) is spoilt by any sound the machine cost: it needs the
// test's own recorders whole, the reference whole and the probe punctual.
// A check of whether sound is there at all (`presence`: a stream stays
// silent, no echo comes back, no answer plays that should not, a stream
// hears its cable) is spoilt only by a hole in a recording of the test's
// own, where the sound it looks for could hide: a held machine or a broken
// reference puts no sound into a stream and takes none for good out of
// one played to its end, so it needs the test's recorders whole, nothing
// more.
enum class Judge { sound, presence };

// One run of a measurement beside the reference, and how many it took.
template <class T>
struct BesideReference {
  T value{};
  int runs = 0;
  // Whether the recorders of the test's own lost nothing in the run given
  // back: a presence check on `value` can be judged then, whatever the
  // machine did.
  bool recorders_whole = false;
  // Whether `value` is a run to judge: false when in every run a recorder
  // of the test's lost sound, the reference broke or the probe was held up
  // (ZORVIK_REQUIRE_JUDGED ends the case).
  bool judged = false;
  // Whether every run that could not be judged was spoilt by the machine
  // (the probe held up) or by a recorder of the test's own that lost sound,
  // not by the reference alone beside a punctual probe.
  bool machine_held = true;
  std::string unjudged;
  // What broke in the runs measured again, each run's probe figures with
  // them.
  std::string reference_breaks;
  // The probe's figures in the run given back: what a verdict on it rests on.
  std::string figures;
};

// The time that the measurements of one case (one process) may take with
// their runs measured again, within the sound tests' ctest time-out of 300 s.
inline constexpr std::chrono::seconds CASE_MEASURING_BUDGET{240};

// When this process (one case) first measured beside a reference.
inline std::chrono::steady_clock::time_point first_measurement() {
  static const auto at = std::chrono::steady_clock::now();
  return at;
}

// Runs `run(reference)` with a fresh reference sound and strain probe
// beside it; `buffer` is what the stream under test can absorb: its own
// target latency, the sound it keeps in the server's hands. A run in which
// a recorder of the test's own lost sound (`run` tells the reference so),
// whose reference broke, or whose probe was held up for longer than
// `buffer`, says nothing of the program and is measured again, as long as
// another run as long as the longest so far still ends within `budget` and
// within the case's CASE_MEASURING_BUDGET, counted from its first
// measurement (a second run is always made): a busy machine breaks some
// runs of a long measurement, and a count of runs would give up on it
// sooner than on a short one. The first run whose recorders and reference
// stayed whole beside a punctual probe is the one given back (judged), to
// be judged whatever it measured, so a gap of ours fails on the run it came
// in. When
// no run could be judged, the last one is given back unjudged, with the
// figures. The program's own reports of lost sound decide nothing here.
// With `judge` presence a run is judged once its recorders lost nothing.
template <class Run>
auto measure_beside_reference(Run&& run, std::chrono::microseconds buffer,
                              std::chrono::seconds budget = std::chrono::seconds(150), Judge judge = Judge::sound)
    -> BesideReference<decltype(run(std::declval<ReferenceSound&>()))> {
  using Clock = std::chrono::steady_clock;
  BesideReference<decltype(run(std::declval<ReferenceSound&>()))> out;
  const auto start = Clock::now();
  const auto deadline = std::min(start + budget, first_measurement() + CASE_MEASURING_BUDGET);
  Clock::duration longest{};
  for (;;) {
    const auto began = Clock::now();
    ReferenceSound reference(buffer);
    if (!reference.ok()) {
      ADD_FAILURE() << "the reference tone never reached its recorder";
      return out;
    }
    out.value = run(reference);
    ++out.runs;
    const std::string broke = reference.finish();
    out.figures = reference.probe_figures();
    out.recorders_whole = !reference.recorders_lost();
    if (broke.empty() || (judge == Judge::presence && out.recorders_whole)) {
      out.judged = true;
      return out;
    }
    out.machine_held = out.machine_held && (reference.probe_held() || reference.recorders_lost());
    out.reference_breaks += broke + " (" + reference.probe_figures() + ")\n";
    longest = std::max(longest, Clock::now() - began);
    if (out.runs >= 2 && Clock::now() + longest > deadline) break;
    std::cerr << "measured again, a recorder of the test's lost sound, its reference sound broke or the machine held "
                 "a user's thread up: "
              << broke << "\n";
  }
  out.unjudged = "no run could be judged: a recorder of the test's lost sound, its reference sound broke or the "
                 "machine held a thread of a user's priority up for longer than the stream under test can absorb in "
                 "every one of " +
                 std::to_string(out.runs) + " runs (" +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()) +
                 " s):\n" + out.reference_breaks;
  return out;
}

}  // namespace zorvik::testing

// Ends a case whose measurement gave back no run to judge: skipped with the
// figures when in every run the machine held the probe up or a recorder of
// the test's own lost sound (such runs say nothing of the program), failed
// when the test's own reference sound broke beside a punctual probe.
#define ZORVIK_REQUIRE_JUDGED(measurement)                                         \
  do {                                                                             \
    if (!(measurement).judged) {                                                   \
      if ((measurement).machine_held) GTEST_SKIP() << (measurement).unjudged;      \
      FAIL() << "the reference sound broke while the machine kept its pace: "      \
             << (measurement).unjudged;                                            \
    }                                                                              \
  } while (0)
