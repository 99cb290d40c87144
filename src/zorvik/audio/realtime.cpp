#include "zorvik/audio/realtime.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "zorvik/platform/log.h"

namespace zorvik::audio {

namespace {

// The interval in force: this runtime schedules threads preemptively, so the
// notional interval starts at the usual 5 ms and is only ever shortened.
double g_current_s = 0.005;

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

double wanted_switch_interval_s() {
  double wanted = SWITCH_INTERVAL_S;
  const char* raw = std::getenv(std::string(ENV_OVERRIDE).c_str());
  if (raw && *raw) {
    std::string text = trim(raw);
    char* end = nullptr;
    double ms = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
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
  double wanted = wanted_switch_interval_s();
  if (!(wanted > 0.0)) return;  // 0, negative or not-a-number: switched off
  double current = g_current_s;
  if (current <= wanted) return;
  g_current_s = wanted;
  get_logger("zorvik.audio.realtime")
      ->debug("thread switch interval {:.1f} ms -> {:.1f} ms for the audio callbacks", current * 1000.0,
              wanted * 1000.0);
}

int freeze_startup_objects() {
  get_logger("zorvik.audio.realtime")->debug("0 start-up objects exempted from memory reclamation");
  return 0;
}

}  // namespace zorvik::audio
