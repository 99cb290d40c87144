// The model catalogue, prices, limits and key masking.
#include "zorvik/llm/models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorvik::llm {
namespace {

TEST(Models, FreeTpm) {
  EXPECT_EQ(free_tpm("gemini-3.1-flash-live-preview"), 65000);
  EXPECT_EQ(free_tpm("gemini-2.5-flash-native-audio-latest"), 1000000);
  // A suffix after "preview" is accepted, but the name without "preview" has no limit. Case
  // matters as well.
  EXPECT_EQ(free_tpm("gemini-3.5-live-translate-preview-09"), 20000);
  EXPECT_EQ(free_tpm("gemini-3.5-live-translate"), std::nullopt);
  EXPECT_EQ(free_tpm("GEMINI-3.1-FLASH-LIVE-PREVIEW"), std::nullopt);
}

TEST(Models, PricesAndCost) {
  EXPECT_EQ(audio_price("gemini-3.5-live-translate-preview"), (AudioPrice{0.0053, 0.0315}));
  EXPECT_EQ(audio_price("gemini-3.1-flash-live-preview"), (AudioPrice{0.005, 0.018}));
  EXPECT_EQ(audio_price("claude-opus-5"), std::nullopt);
  EXPECT_EQ(token_cost("claude-opus-5", 10, 10), std::nullopt);
  // 1500 tokens each way cost 0.005 + 0.018 = 0.023, so the prices are per 1500 tokens. The first
  // count takes the first price of the pair: 3000 and 0 on the next line give 2 x 0.005 = 0.01.
  EXPECT_NEAR(*token_cost("gemini-3.1-flash-live-preview", 1500, 1500), 0.023, 1e-12);
  EXPECT_NEAR(*token_cost("gemini-3.5-transcribe-live", 3000, 0), 0.01, 1e-12);
  // A known model with no tokens costs 0.0, which differs from the empty result for an unknown
  // model.
  EXPECT_EQ(*token_cost("gemini-3.1-flash-live-preview", 0, 0), 0.0);
}

TEST(Models, FeatureTests) {
  // Case is ignored here, and the native audio and translate models are left out although their
  // names contain "live" or belong to the same family.
  const std::vector<std::pair<std::string, bool>> live = {
      {"gemini-3.1-flash-live-preview", true},         {"GEMINI-3.1-FLASH-LIVE-PREVIEW", true},
      {"gemini-2.5-flash-native-audio-latest", false}, {"gemini-3.5-live-translate-preview", false},
      {"gemini-3.5-transcribe-live", true},            {"x-live-native-audio", false},
  };
  for (const auto& [id, want] : live) EXPECT_EQ(is_gemini3_live(id), want) << id;
  EXPECT_TRUE(supports_fast_mode("claude-opus-5"));
  EXPECT_TRUE(supports_fast_mode("claude-opus-4-8"));
  EXPECT_FALSE(supports_fast_mode("claude-sonnet-5"));
  // Fast mode needs the exact name: neither a suffix nor another case will do.
  EXPECT_FALSE(supports_fast_mode("claude-opus-5-x"));
  EXPECT_FALSE(supports_fast_mode("Claude-Opus-5"));
  // The reverse of a list of supported models: only the lower-case haiku name is refused, so
  // unknown and even empty names count as supporting both features.
  for (const std::string id : {"claude-sonnet-5", "claude-opus-5", "", "Claude-haiku-4-5"}) {
    EXPECT_TRUE(supports_effort(id)) << id;
    EXPECT_TRUE(supports_adaptive_thinking(id)) << id;
  }
  EXPECT_FALSE(supports_effort("claude-haiku-4-5"));
  EXPECT_FALSE(supports_adaptive_thinking("claude-haiku-4-5"));
}

TEST(Models, Catalog) {
  // One copy to change and one to compare with.
  nlohmann::json a = catalog();
  const nlohmann::json b = catalog();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a["backend"].size(), 2u);
  EXPECT_EQ(a["dialog"].size(), 2u);
  EXPECT_EQ(a["llm"].size(), 3u);
  EXPECT_EQ(a["backend"][1], nlohmann::json({{"id", "claude_pipeline"},
                                             {"name", "Whisper → Claude → ElevenLabs"},
                                             {"note", "ses klonlama, üslup; ~1.5 sn"}}));
  EXPECT_EQ(a["llm"][2]["id"], "claude-haiku-4-5");
  // Each row has exactly the three fields id, name and note.
  for (const auto& [key, rows] : a.items())
    for (const auto& row : rows) EXPECT_EQ(row.size(), 3u);
  // Emptying a caller's copy must not reach the catalogue that later calls return.
  a["llm"].clear();
  EXPECT_EQ(catalog(), b);
  EXPECT_EQ(key_env("gemini"), "GEMINI_API_KEY");
  EXPECT_EQ(key_env("openai"), std::nullopt);
}

TEST(Models, MaskKey) {
  // The number of dots is fixed, so it does not give away the length of the key.
  const std::string dots = "\u2022\u2022\u2022\u2022";
  EXPECT_EQ(mask_key(std::nullopt), "");
  EXPECT_EQ(mask_key(""), "");
  // Up to eight characters nothing is shown, as a tail of four would reveal half the key or more.
  // From nine on the last four appear.
  EXPECT_EQ(mask_key("12345678"), dots);
  EXPECT_EQ(mask_key("123456789"), dots + "6789");
  // Nine characters with the blanks, which are neither trimmed nor left out of the tail.
  EXPECT_EQ(mask_key("abcdefg  "), dots + "fg  ");
  EXPECT_EQ(mask_key("çşğüöıİÇ"), dots);            // eight characters, sixteen bytes
  EXPECT_EQ(mask_key("çşğüöıİÇa"), dots + "ıİÇa"); // the tail by characters
  EXPECT_EQ(mask_key("ab"), dots);
}

}  // namespace
}  // namespace zorvik::llm
