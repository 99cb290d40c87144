// The rule that every judgment of real sound goes through, on the test
// server: a run in which a recorder of the test's own lost sound says
// nothing of the program and is measured again, and a case with no other
// run is skipped, never failed; a run whose reference broke while the
// machine kept its pace ends the case as a failure of the test's sound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse.h"
#include "support/reference_sound.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

constexpr int RATE = 48000;

// What one run did to the test's own instruments.
enum class Fault { none, recorder_lost, reference_broke };

// Records what the cable `output` plays (its monitor) for half a second in
// this process; with `lose`, first leaves the recorder unread until it
// dropped samples (its ring is full), as a recorder kept from its turn
// does. What it lost.
long long record(const std::string& output, bool lose) {
  auto host = platform::audio_host();
  auto recorder = host->make_recorder(host->find_recording_endpoint(output), RATE, 1, 480);
  recorder->open();
  // A hang guard only: the ring fills in its two seconds.
  for (int i = 0; lose && i < 3000 && recorder->dropped_samples() == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 50; ++i) recorder->read(480);
  const auto lost = static_cast<long long>(recorder->dropped_samples());
  recorder->close();
  return lost;
}

TEST(ReferenceSoundPulse, ARunWhoseRecorderLostSoundIsMeasuredAgainAndNeverFailed) {
  ASSERT_TRUE(pulse_available());
  TempCable cable("zt_lost", "Lost Loop", "zt_lost_out", "Lost Loop Out");
  ASSERT_TRUE(cable.ok());
  PulsePlayer tone("zt_lost", sine(440.0, 60.0, RATE), RATE);
  struct Row {
    const char* name;
    Fault first, later;  // the first run's fault, and every later run's
    bool judged;
    bool machine_held;  // when not judged: skipped (true) or failed
    const char* breaks;
  };
  const Row rows[] = {
      {"the recorder lost sound in the first run", Fault::recorder_lost, Fault::none, true, true,
       "the test's recorder lost "},
      {"the recorder lost sound in every run", Fault::recorder_lost, Fault::recorder_lost, false, true,
       "the test's recorder lost "},
      {"the reference broke in every run beside a punctual probe", Fault::reference_broke, Fault::reference_broke,
       false, false, "level"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int runs = 0;
    std::vector<long long> lost;
    const auto m = measure_beside_reference(
        [&](ReferenceSound& reference) {
          const Fault fault = runs++ == 0 ? row.first : row.later;
          if (fault == Fault::reference_broke) reference.hold_player(300ms);
          lost.push_back(record("Lost Loop", fault == Fault::recorder_lost));
          reference.recorder_lost("the test's recorder", lost.back());
          return runs;
        },
        std::chrono::seconds(1), std::chrono::seconds(1));
    ASSERT_FALSE(lost.empty());
    if (row.first == Fault::recorder_lost) {
      EXPECT_GT(lost.front(), 0) << "the recorder never dropped a sample";
    }
    EXPECT_GE(m.runs, 2) << "a run with a fault of the test's own was judged";
    EXPECT_NE(m.reference_breaks.find(row.breaks), std::string::npos) << m.reference_breaks;
    // A judged run is one whose recorder lost nothing.
    if (m.judged) {
      EXPECT_EQ(lost.back(), 0);
    }
    // A machine that spoilt the later runs of the first row leaves it
    // unjudged, and skipped, too.
    if (row.judged) {
      EXPECT_TRUE(m.judged || m.machine_held) << m.unjudged;
    } else {
      EXPECT_FALSE(m.judged) << "a run whose " << (row.later == Fault::recorder_lost ? "recorder lost sound"
                                                                                      : "reference broke")
                             << " was judged";
      EXPECT_EQ(m.machine_held, row.machine_held) << m.unjudged;
    }
  }
}

}  // namespace
}  // namespace zorvik::testing
