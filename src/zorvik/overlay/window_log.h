#pragma once
// The one logger of the panel window, its hot keys and its run.
#include "zorvik/platform/log.h"

namespace zorvik::overlay {

inline const LoggerPtr& window_log() {
  static const LoggerPtr log = get_logger("zorvik.overlay.window");
  return log;
}

}  // namespace zorvik::overlay
