#pragma once
// Running one command as the administrator, through polkit's pkexec: the
// user is asked in the desktop's own authentication dialog. The command's
// words go to pkexec as they are (no shell), so a word holding spaces or
// nothing at all arrives as that one argument.
#include <optional>
#include <string>
#include <vector>

namespace zorvik::platform {

// The exit codes by which pkexec says the command never ran: the dialog was
// dismissed (126), or the user is not authorised or pkexec failed (127).
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

// Starts `pkexec` (searched in PATH) with `argv` after it and waits for it:
// without a limit when `timeout_s` is absent, else at most that long.
// Returns the command's exit code; no value when pkexec is missing, cannot
// start, ends with 126 or 127, or the time ran out (`error` then says why).
// A child still running at the time-out is asked to stop; one that runs as
// root cannot be signalled by us and is left to finish on its own.
std::optional<int> run_elevated(const std::vector<std::string>& argv,
                                std::optional<double> timeout_s = std::nullopt,
                                std::string* error = nullptr);

}  // namespace zorvik::platform
