/*
 * Checks how the thread switch interval is read from an environment variable, and that tuning the
 * process can be repeated. Each Env clears the variable when it ends, so no value leaks into the
 * next case.
 */
#include "zorvik/audio/realtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace zorvik::audio {
namespace {

struct Env {
  explicit Env(const char* value) {
    if (value) ::setenv("ZORVIK_SWITCH_INTERVAL_MS", value, 1);
    else ::unsetenv("ZORVIK_SWITCH_INTERVAL_MS");
  }
  ~Env() { ::unsetenv("ZORVIK_SWITCH_INTERVAL_MS"); }
};

TEST(Realtime, WantedInterval) {
  // The variable holds milliseconds and the result is in seconds, so "0.25" gives 0.00025.
  // Negatives become 0, and unparsable text falls back to 0.0005 as if unset.
  struct Case { const char* value; double want; } cases[] = {
      {nullptr, 0.0005}, {"", 0.0005}, {"0.25", 0.00025}, {" 2 ", 0.002},
      {"0", 0.0}, {"-3", 0.0}, {"abc", 0.0005}};
  for (auto c : cases) {
    Env env(c.value);
    EXPECT_DOUBLE_EQ(wanted_switch_interval_s(), c.want) << (c.value ? c.value : "unset");
  }
  // NaN passes through unchanged and is checked apart from the table, because it equals nothing,
  // itself included.
  Env nan("nan");
  EXPECT_TRUE(std::isnan(wanted_switch_interval_s()));
}

TEST(Realtime, TuningRunsTwiceAndFreezeCountsNothing) {
  Env env(nullptr);
  tune_process();
  tune_process();
  EXPECT_EQ(freeze_startup_objects(), 0);
}

}  // namespace
}  // namespace zorvik::audio
