// Spoken language-switch commands.
#include <gtest/gtest.h>

#include <optional>

#include "support/icu_locale.h"
#include "zorvik/llm/lang.h"

namespace zorvik::llm {
namespace {

// What follows the language name decides many rows: "please", a final full stop or blank lines
// still leave a command, while "very well", "2" or a second sentence give nullopt. A sentence
// before the command does no harm, as "ok. speak english" shows.
void check_switch_table() {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Can you speak English?", "en"},
      {"Hey, switch to Japanese please.", "ja"},
      {"Reply in French, please", "fr"},
      {"say it in german", "de"},
      {"to spanish please", "es"},
      {"İngilizce konuşalım", "en"},
      {"Bana Türkçe konuşur musun", "tr"},
      {"Şimdi japonca olsun", "ja"},
      {"Almancaya geç", "de"},
      {"çevir İspanyolcaya", "es"},
      {"ingilizceye lütfen", "en"},
      {"japona lütfen", "ja"},
      {"çine lütfen", "zh"},
      {"japonyaya geç", "ja"},
      {"speak de", "de"},
      {"answer it", "it"},
      {"speak english. thanks", std::nullopt},
      {"ok. speak english", "en"},
      {"speak english… thanks", std::nullopt},
      {"I can speak English very well", std::nullopt},
      {"speak english 2", std::nullopt},
      {"speak english, switch to japanese", std::nullopt},
      {"speak english 日本語", "en"},
      {"speak klingon", std::nullopt},
      {"İngilizce'ye geç", std::nullopt},
      {"SPEAK ENGLİSH", "en"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"speak english\n\n", "en"},
      {"Almancaya geç。", "de"},
      {"konuşalım", std::nullopt},
  };
  // A non-fatal check, so one run reports each failing row by its text.
  for (const auto& [text, want] : cases) EXPECT_EQ(detect_switch_command(text), want) << text;
}

TEST(SwitchCommand, Table) { check_switch_table(); }

TEST(SwitchCommand, TableUnderEveryDefaultLocale) {
  for (const char* name : testing::TABLE_LOCALES) {
    // The table's own messages carry just the text, so the trace adds which locale failed.
    SCOPED_TRACE(name);
    testing::ScopedIcuDefaultLocale locale(name);
    check_switch_table();
  }
}

}  // namespace
}  // namespace zorvik::llm
