#pragma once
// Builds the listen slot's mode behind its base type, so that a caller that
// only starts and stops the slot never compiles the mode's internals.
#include <functional>
#include <memory>

#include "zorvik/modes/mode.h"

namespace zorvik::config {
struct Config;
class DeviceSpec;
}  // namespace zorvik::config

namespace zorvik::modes {

class Console;

// The listen mode on `cfg`, printing to `console`, with the production
// parts and `route_check` (empty: every route is accepted). Throws what the
// mode's constructor throws for a refused setting.
std::shared_ptr<Mode> make_listener_mode(
    config::Config& cfg, std::shared_ptr<Console> console,
    std::function<void(const config::DeviceSpec& room, const config::DeviceSpec& headphones,
                       const config::DeviceSpec& output)>
        route_check = {});

}  // namespace zorvik::modes
