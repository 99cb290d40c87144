#pragma once
// The fixed instruction texts given to models, and the translator
// instructions built from them. Constants and pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::llm {

// Translator of the text pipeline; "{target_name}" stands twice.
extern const std::string_view TRANSLATOR_SYSTEM;
// Base of the listen slot's dialog instruction; ends without a line break.
extern const std::string_view COMPANION_SYSTEM;
// Appended in the autonomous behaviour; begins with one line break.
extern const std::string_view AUTONOMOUS_EXTRA;
// Appended in the assistant behaviour; begins with one line break; "{names}" stands once.
extern const std::string_view ASSISTANT_EXTRA;
// Default style of the live translate sessions.
extern const std::string_view LIVE_TRANSLATE_STYLE;

// TRANSLATOR_SYSTEM with the English name of the target in both places.
std::string translator_system(std::string_view target_code);

// The live translate session's instruction: nullopt when not expressive;
// else the trimmed custom text when it holds anything, else LIVE_TRANSLATE_STYLE.
std::optional<std::string> live_translate_style(bool expressive,
                                                std::optional<std::string_view> custom = std::nullopt);

}  // namespace zorvik::llm
