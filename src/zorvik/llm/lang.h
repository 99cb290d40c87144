#pragma once
// The 74 languages the program translates to and from, their names, and the
// normalisation of whatever a user or a setting says about a language into
// its two-letter code. Also the spoken language-switch commands.
//
// The tables are constants; every function is pure and may be called from
// any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::llm {

struct Language {
  std::string_view code;     // two lower-case ASCII letters
  std::string_view english;  // English name
  std::string_view native;   // native name in plain ASCII letters
  std::string_view region;   // country of the regional tag ("TR")
  std::array<std::string_view, 4> alias_slots;  // lower-case ASCII; unused slots empty
  std::string_view turkish;  // Turkish name, with Turkish letters
  std::string_view autonym;  // own name in its own script

  std::span<const std::string_view> aliases() const {
    std::size_t n = 0;
    while (n < alias_slots.size() && !alias_slots[n].empty()) ++n;
    return {alias_slots.data(), n};
  }
};

inline constexpr std::size_t LANGUAGE_COUNT = 74;

// In ascending code order.
extern const std::array<Language, LANGUAGE_COUNT> LANGUAGES;

// The row of a code (matched exactly), or nullptr.
const Language* find_language(std::string_view code);
inline bool is_language(std::string_view code) { return find_language(code) != nullptr; }

// The comparison form of a text: dotless and dotted i become "i", full
// lower-case mapping, compatibility decomposition, combining marks removed.
// Not trimmed. Invalid UTF-8 is replaced by U+FFFD first.
std::string fold(std::string_view text);

// The code named by a code, English name, native name or alias (trimmed and
// folded). Throws config::InvalidValue "Bilinmeyen dil: ..." otherwise.
std::string normalize(std::string_view spec);
// The same without the error: nullopt when nothing matches.
std::optional<std::string> try_normalize(std::string_view spec);

// Names of a code (matched exactly); a text that is no code comes back as is.
std::string display(std::string_view code);
std::string turkish_name(std::string_view code);
std::string autonym(std::string_view code);

// A language tag with region ("tr-TR"); a text with a hyphen is returned
// unchanged. Throws like `normalize`.
std::string bcp47(std::string_view spec);

// The language named by a spoken switch command ("speak Japanese",
// "Almancaya geç") that ends the transcript, or nullopt.
std::optional<std::string> detect_switch_command(std::string_view text);

}  // namespace zorvik::llm
