#pragma once
// Process-wide tuning for prompt audio callbacks, each step run once.
//
// The runtime of this program has no thread switch interval and no memory
// reclamation passes: tune_process reads and checks the override and logs
// that nothing changes; freeze_startup_objects exempts nothing and returns 0.
#include <optional>
#include <string_view>

namespace zorvik::audio {

inline constexpr double SWITCH_INTERVAL_S = 0.0005;
inline constexpr std::string_view ENV_OVERRIDE = "ZORVIK_SWITCH_INTERVAL_MS";

// The switch interval wanted, in seconds: SWITCH_INTERVAL_S, or the override
// in milliseconds (negative counts as 0). Not a number: a warning, and the
// default. 0 or less means: leave the interval alone.
double wanted_switch_interval_s();

void tune_process();
int freeze_startup_objects();

}  // namespace zorvik::audio
