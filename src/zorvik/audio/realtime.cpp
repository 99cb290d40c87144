#include "zorvik/audio/realtime.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::audio {

double wanted_switch_interval_s() {
  double wanted = SWITCH_INTERVAL_S;
  const char* raw = std::getenv(std::string(ENV_OVERRIDE).c_str());
  if (raw && *raw) {
    const std::string value(text::strip(raw));
    char* end = nullptr;
    double ms = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size()) {
      get_logger("zorvik.audio.realtime")->warn("{} sayi degil: '{}' -- yok sayiliyor", ENV_OVERRIDE, raw);
    } else if (std::isnan(ms)) {
      wanted = ms;
    } else {
      wanted = std::max(0.0, ms) / 1000.0;
    }
  }
  return wanted;
}

void tune_process() {
  // The override is still read and checked, so a mistyped value is reported.
  const double wanted = wanted_switch_interval_s();
  if (!(wanted > 0.0)) return;  // 0, negative or not-a-number: switched off
  // Native threads are scheduled by the kernel: there is no interval to
  // shorten, and nothing is changed.
  get_logger("zorvik.audio.realtime")
      ->debug("thread switch interval: none on this system, nothing changed (wanted {:.2f} ms)", wanted * 1000.0);
}

int freeze_startup_objects() {
  get_logger("zorvik.audio.realtime")->debug("0 start-up objects exempted from memory reclamation");
  return 0;
}

}  // namespace zorvik::audio
