#pragma once
// The user's interface language as the program's two languages see it. The
// engine's controller and the panel's tray menu both follow this one rule.
#include <string>
#include <string_view>

namespace zorvik::app {

// "tr" when the user's interface language is Turkish, else "en".
std::string system_language();
// "tr"/"en" from a locale name ("tr_TR.UTF-8", "Turkish_Turkey.1254", "C").
std::string language_from_locale(std::string_view locale);

}  // namespace zorvik::app
