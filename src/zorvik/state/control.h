#pragma once
// Constants that tie the engine process to the panel process it starts.
// Both sides read them from here, so the two always agree.
#include <string_view>

namespace zorvik::state {

// Environment variable carrying the control server's access token into the panel.
inline constexpr std::string_view CONTROL_TOKEN_ENV = "ZORVIK_CONTROL_TOKEN";
// Environment variable carrying the engine's process id (decimal digits) into the panel.
inline constexpr std::string_view ENGINE_PID_ENV = "ZORVIK_ENGINE_PID";
// Exit code of the panel process: the user chose Quit in the panel.
inline constexpr int PANEL_QUIT_CODE = 3;

}  // namespace zorvik::state
