#pragma once
// The one logger of the live client, its sessions and its protocol.
#include "zorvik/platform/log.h"

namespace zorvik::gemini {

inline const LoggerPtr& live_log() {
  static const LoggerPtr log = get_logger("zorvik.gemini.live");
  return log;
}

}  // namespace zorvik::gemini
