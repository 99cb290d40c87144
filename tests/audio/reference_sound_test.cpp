// The judge of the sound tests' own reference tone: a run is measured again
// only when it finds a break, so it must find every kind of break the server
// makes (a gap of silence, a lost stretch, a wrong level) and none in a
// whole tone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/reference_sound.h"

namespace zorvik::testing {
namespace {

constexpr int RATE = ReferenceSound::RATE;

// Three seconds of the reference tone after a tenth of a second of silence,
// as its recorder hears it start.
std::vector<float> recorded_tone() {
  std::vector<float> out(RATE / 10, 0.0f);
  const auto tone = sine(ReferenceSound::FREQ_HZ, 3.0, RATE, ReferenceSound::AMPLITUDE);
  out.insert(out.end(), tone.begin(), tone.end());
  return out;
}

TEST(ReferenceSound, TellsAWholeToneFromOneThatBroke) {
  const std::size_t at = RATE / 10 + RATE;  // one second into the tone
  struct Case {
    const char* name;
    void (*damage)(std::vector<float>&, std::size_t);
    const char* found;  // empty: whole
  };
  const Case cases[] = {
      {"whole", [](std::vector<float>&, std::size_t) {}, ""},
      {"30 ms of silence played",
       [](std::vector<float>& s, std::size_t a) { std::fill(s.begin() + a, s.begin() + a + RATE * 3 / 100, 0.0f); },
       "level"},
      {"100 samples lost", [](std::vector<float>& s, std::size_t a) { s.erase(s.begin() + a, s.begin() + a + 100); },
       "phase step"},
      {"32 ms lost (the tone's phase nearly whole again)",
       [](std::vector<float>& s, std::size_t a) { s.erase(s.begin() + a, s.begin() + a + 1536); }, "phase step"},
      {"one sample lost", [](std::vector<float>& s, std::size_t a) { s.erase(s.begin() + a); }, "phase step"},
      {"50 ms at half the level",
       [](std::vector<float>& s, std::size_t a) {
         for (std::size_t i = a; i < a + RATE / 20; ++i) s[i] *= 0.5f;
       },
       "level"},
      {"no tone", [](std::vector<float>& s, std::size_t) { std::fill(s.begin(), s.end(), 0.0f); },
       "no tone recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = recorded_tone();
    c.damage(recording, at);
    const std::string verdict = reference_breaks(recording, RATE);
    if (*c.found == '\0') {
      EXPECT_EQ(verdict, "");
    } else {
      EXPECT_NE(verdict.find(c.found), std::string::npos) << verdict;
      // Where it broke, counted from the tone's start.
      if (std::string(c.found) != "no tone recorded") {
        EXPECT_NE(verdict.find("at 1.0"), std::string::npos) << verdict;
      }
    }
  }
}

}  // namespace
}  // namespace zorvik::testing
