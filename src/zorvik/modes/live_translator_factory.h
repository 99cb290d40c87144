#pragma once
// Builds the speak slot's mode behind its base type, so that a caller that
// only starts and stops the slot never compiles the mode's internals.
#include <memory>

#include "zorvik/modes/mode.h"

namespace zorvik::config {
struct Config;
}

namespace zorvik::modes {

class Console;

// The speak mode on `cfg`, printing to `console`, with the production parts.
// Throws what the mode's constructor throws for a refused setting.
std::shared_ptr<Mode> make_live_translator_mode(config::Config& cfg, std::shared_ptr<Console> console);

}  // namespace zorvik::modes
