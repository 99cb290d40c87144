#pragma once
// The words the account server knows this client by. The server was built
// for the Windows program and keys its records (minimum versions, device
// rows) by them, so this build sends the same ones.
#include <string_view>

namespace zorvik::account {

inline constexpr std::string_view WIRE_PLATFORM = "windows";          // device object, config keys
inline constexpr std::string_view WIRE_AGENT_PLATFORM = "(windows)";  // after the version in User-Agent
inline constexpr std::string_view WIRE_DEFAULT_COMPUTER_NAME = "Windows PC";

}  // namespace zorvik::account
