#pragma once
// The panel stand-in of the engine tests: a shell script that ends when the
// engine sets its quit event, like the real panel.

namespace zorvik::testing {

inline constexpr const char* WAIT_FOR_QUIT =
    "ev=\"$XDG_RUNTIME_DIR/murvane/Murvane.panel-quit.$ZORVIK_ENGINE_PID.event\"; "
    "while [ \"$(cat \"$ev\" 2>/dev/null)\" != 1 ]; do sleep 0.02; done; exit 0";

}  // namespace zorvik::testing
