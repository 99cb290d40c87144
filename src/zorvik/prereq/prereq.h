#pragma once
// Prerequisites of the engine and their installer. On Linux the panel's
// web view and the virtual audio cable come with the system set-up, so the
// check finds nothing missing.
#include <string>
#include <vector>

namespace zorvik::prereq {

// Message-box styles and answers.
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;
inline constexpr int MB_ICONERROR = 16;
inline constexpr int MB_ICONQUESTION = 32;
inline constexpr int MB_ICONWARNING = 48;
inline constexpr int MB_ICONINFORMATION = 64;
inline constexpr int MB_SETFOREGROUND = 65536;
inline constexpr int MB_TOPMOST = 262144;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Bits of the missing prerequisites.
inline constexpr int MISSING_WEBVIEW = 1;
inline constexpr int MISSING_CABLE = 2;

// Outcomes of the cable installer.
inline constexpr int CABLE_OK = 0;
inline constexpr int CABLE_FAILED = 1;
inline constexpr int CABLE_NO_DOWNLOAD = 2;

// Runs one installer action (the arguments after "prereq"; "check" when
// empty) and returns its exit code; 64 for an unknown action.
int cli(const std::vector<std::string>& args);

// True when the engine may start.
bool check_at_start();

// Shows a box captioned with the product name; blocks until it is closed;
// returns the button pressed (IDOK, IDYES, IDNO).
int message_box(const std::string& text, int flags = MB_OK | MB_ICONINFORMATION);

}  // namespace zorvik::prereq
