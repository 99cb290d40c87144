#pragma once
// The one logger of the speak slot's mode.
#include "zorvik/platform/log.h"

namespace zorvik::modes {

inline const LoggerPtr& live_translator_log() {
  static const LoggerPtr log = get_logger("zorvik.modes.live_translator");
  return log;
}

}  // namespace zorvik::modes
