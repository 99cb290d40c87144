// Wake and sleep words in heard text: keys, windows, one edit, stems and the
// order in which entries and windows win.
#include "zorvik/wake/wake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvik::wake {
namespace {

using Words = std::vector<std::string>;

// Each expected key holds only lowercase ASCII letters and digits, with whatever stood between the
// words dropped, so "zor vik" and "Zor-Vik" share the key zorvik. Text that leaves no such
// character, be it punctuation or a script that does not fold, gives the empty key.
TEST(WakeKey, FoldsToAsciiWordsJoined) {
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"Hoşça kal!", "hoscakal"},  {"that's all", "thatsall"}, {"Konuşmayı bitir", "konusmayibitir"},
      {"ASİSTAN!", "asistan"},     {"zor vik", "zorvik"},      {"Zor-Vik", "zorvik"},
      {"!!!", ""},                 {"ассистент", ""},          {"アシスタント", ""},
      {"Ğüşıöç 42", "gusioc42"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.text), c.key) << c.text;
}

// From two words up, n words give 3n - 3 windows: three words give six, four give nine. All
// lengths from one start word come before the next start word, and the match table below rests on
// that order.
TEST(WakeCandidates, WindowsOfUpToThreeWordsByStartThenLength) {
  EXPECT_EQ(candidates("Hey, asistan nasılsın?"),
            (Words{"hey", "heyasistan", "heyasistannasilsin", "asistan", "asistannasilsin", "nasilsin"}));
  // Four words show the cap: no window joins all of them, and the later starts run out of words,
  // down to dort alone.
  EXPECT_EQ(candidates("bir iki üç dört"),
            (Words{"bir", "biriki", "birikiuc", "iki", "ikiuc", "ikiucdort", "uc", "ucdort", "dort"}));
  // Text without words gives no window at all, rather than one window with an empty key.
  EXPECT_EQ(candidates("..."), Words{});
  EXPECT_EQ(candidates("tek"), Words{"tek"});
}

// One edit is a substitution, an insertion or a deletion, whichever argument is the longer. A
// length gap of two already rules a pair out, as with asistan and asistanim (7 and 9 letters).
TEST(WakeWithinOne, SingleEditsOnly) {
  struct Case {
    std::string a, b;
    bool within;
  } cases[] = {
      {"", "", true},
      {"", "a", true},
      {"a", "", true},
      {"", "ab", false},
      {"asistan", "asistan", true},
      {"asistan", "asisdan", true},   // substitution
      {"asistan", "asistans", true},  // insertion at the end
      {"asistan", "asstan", true},    // deletion
      {"asstan", "asistan", true},    // the longer second
      {"asistan", "asitsan", false},  // a swap is two edits
      {"asistan", "asistanim", false},
      {"abc", "abd", true},
      {"abc", "xyc", false},
      {"assistant", "asistant", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_within_one(c.a, c.b), c.within) << c.a << " / " << c.b;
}

// The rows expect the earliest window to win, and list order to decide within a window. In "hey
// assistant asistan" the window assistant wins although asistan heads the list; for the text
// asistan, the near entry asisdan beats the exact one after it. The result is the entry as the
// list spells it, not its key. The three-letter entry bot gets no tolerance: it takes neither bat
// nor, with stem on, bots. Entries with an empty key never match.
TEST(WakeMatch, Table) {
  const Words wake = {"asistan", "assistant", "zorvik", "zor vik"};
  struct Case {
    std::string text;
    Words words;
    bool stem;
    std::optional<std::string> found;
  } cases[] = {
      {"", wake, false, std::nullopt},
      {"asistan", {}, false, std::nullopt},
      {"asistan", {"!!!", "ассистент"}, false, std::nullopt},
      {"ASİSTAN!", wake, false, "asistan"},
      {"hey asistan", {"Asistan"}, false, "Asistan"},
      {"zor vik", {"zor vik", "zorvik"}, false, "zor vik"},
      {"Zor-Vik", {"zorvik", "zor vik"}, false, "zorvik"},
      {"zorvik", {"zor vik", "zorvik"}, false, "zor vik"},
      {"teşekkürler, bu kadar yeter", {"bu kadar yeter"}, true, "bu kadar yeter"},
      {"that's all, thanks", {"that's all"}, true, "that's all"},
      {"bu da kadar yeter", {"bu kadar yeter"}, true, std::nullopt},  // not consecutive
      {"Bot!", {"bot"}, false, "bot"},
      {"bat", {"bot"}, false, std::nullopt},
      {"bots", {"bot"}, true, std::nullopt},
      {"asistant", {"assistant"}, false, "assistant"},
      {"asistanım", {"asistan"}, false, std::nullopt},
      {"asistanım", {"asistan"}, true, "asistan"},
      {"sonlandırın lütfen", {"sonlandır"}, true, "sonlandır"},
      {"hey assistant asistan", {"asistan", "assistant"}, false, "assistant"},
      {"asistan", {"asisdan", "asistan"}, false, "asisdan"},
      {"asitsan", {"asistan"}, false, std::nullopt},
      {"görüşürüz arkadaşlar", {"görüşürüz"}, true, "görüşürüz"},
      {"Hoşça kal!", {"hoşça kal"}, true, "hoşça kal"},
      {"bukadar", {"asistan", "bu\nkadar"}, false, "bu\nkadar"},  // a line break is a separator too
      {"ikinci", {"", "birinci", "İkinci"}, false, "İkinci"},
      {"ΣΟΦΙΑ asistan", {"σοφία", "asistan"}, false, "asistan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.text, c.words, c.stem), c.found) << c.text << (c.stem ? " (stem)" : "");
  }
}

}  // namespace
}  // namespace zorvik::wake
