// Writing systems of heard text and the topic tracker's cuts: silence,
// language and length, the least interval between cuts, and resets.
#include "zorvik/topic/topic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik::topic {
namespace {

TEST(TopicScript, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> script;
  } cases[] = {
      {"", std::nullopt},
      {"abcde 12345 !!! ...", std::nullopt},  // five letters
      {"abcdef", "latin"},
      {"αβγδεζ", "greek"},
      {"абвгдеabcd", "cyrillic"},            // 6 of 10: exactly the share
      {"абвгдabcde", std::nullopt},          // 5 and 5: a tie
      {"абвгдabcdα", std::nullopt},          // 5, 4, 1
      {"こんにちはせかい", "cjk"},           // kana
      {"你好世界朋友们", "cjk"},             // ideographs
      {"안녕하세요반갑습니다", "hangul"},
      {"Բարեւ ձեզ", "latin"},                // Armenian
      {"გამარჯობა", "latin"},                // Georgian
      {"שלום עולם", "hebrew"},
      {"مرحبا بالعالم", "arabic"},
      {"नमस्ते दुनिया", "devanagari"},
      {"สวัสดีครับ", "thai"},
      {"Merhaba dünya, nasılsın?", "latin"},
      {"123 456 789 ---", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_of(c.text), c.script) << c.text;
  EXPECT_EQ(_script_char(U'\u3130'), "cjk");  // compatibility jamo
  EXPECT_EQ(_script_char(U'\u1100'), "latin");
  EXPECT_EQ(_script_char(U'z'), "latin");
}

const std::string LATIN = "merhaba nasilsin";
const std::string CYRILLIC = "привет как дела";
const std::string GREEK = "γεια σου φιλε";

TEST(TopicTracker, FirstTurnNeverCutsAndSilenceNeedsTwelveSeconds) {
  TopicTracker t;
  EXPECT_EQ(t.note_turn(LATIN, 100.0), std::nullopt);
  EXPECT_EQ(t.note_turn(LATIN, 111.9), std::nullopt);  // 11.9 s
  const auto cut = t.note_turn(LATIN, 123.9);            // 12.0 s
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->reason, "12 sn yeni tur gelmedi");
  EXPECT_EQ(cut->label, "12 sn yeni tur gelmedi");
  EXPECT_EQ(t.cuts, 1);
  EXPECT_EQ(t.turns(), 1);

  TopicTracker fresh;
  EXPECT_EQ(fresh.note_turn(LATIN, 0.0), std::nullopt);
  fresh.reset(10.0);
  // After a reset the next turn is a first turn again, however long the gap.
  EXPECT_EQ(fresh.note_turn(LATIN, 500.0), std::nullopt);
  EXPECT_EQ(fresh.turns(), 1);
}

TEST(TopicTracker, SilenceGapRoundsHalfToEven) {
  TopicTracker t({.gap_s = 1.0, .min_interval_s = 0});
  t.note_turn(LATIN, 0.0);
  EXPECT_EQ(t.note_turn(LATIN, 12.5)->reason, "12 sn yeni tur gelmedi");
  EXPECT_EQ(t.note_turn(LATIN, 26.0)->reason, "14 sn yeni tur gelmedi");  // 13.5
}

TEST(TopicTracker, LanguageRuns) {
  struct Case {
    int language_turns;
    std::vector<std::string> turns;
    int cut_at;  // index of the turn that cuts, -1 for none
  } cases[] = {
      {2, {LATIN, CYRILLIC, CYRILLIC}, 2},
      {2, {LATIN, CYRILLIC, LATIN, CYRILLIC}, -1},     // the established system breaks the run
      {2, {LATIN, CYRILLIC, "ok 1 2", CYRILLIC}, 3},   // no script neither breaks nor advances
      {2, {LATIN, CYRILLIC, GREEK, GREEK}, 3},         // another system starts a new run
      {0, {LATIN, CYRILLIC}, 1},                       // 0 behaves as 1
      {1, {LATIN, CYRILLIC}, 1},
  };
  for (const auto& c : cases) {
    TopicTracker t({.gap_s = 0, .language_turns = c.language_turns, .max_turns = 0, .min_interval_s = 0});
    int cut_at = -1;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      auto cut = t.note_turn(c.turns[i], static_cast<double>(i));
      if (cut) {
        EXPECT_EQ(cut->reason, "konusulan dil degisti");
        EXPECT_EQ(cut->label, "konuşulan dil değişti");
        if (cut_at < 0) cut_at = static_cast<int>(i);
      }
    }
    EXPECT_EQ(cut_at, c.cut_at) << c.language_turns << " / " << c.turns.size();
  }
  EXPECT_EQ(TopicTracker({.language_turns = 0}).language_turns, 1);
  EXPECT_EQ(TopicTracker({.language_turns = -3}).language_turns, 1);
}

TEST(TopicTracker, LengthCutOnTheTenthTurnThenTheNinthAfter) {
  TopicTracker t({.gap_s = 0, .min_interval_s = 0});
  int first = -1, second = -1;
  for (int i = 1; i <= 30 && second < 0; ++i) {
    auto cut = t.note_turn(LATIN, i);
    if (!cut) continue;
    EXPECT_EQ(cut->reason, "sohbet uzadi");
    EXPECT_EQ(cut->label, "sohbet uzadı");
    (first < 0 ? first : second) = i;
  }
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 19);
  // The established system was lost with the cut; the next turn sets it
  // again without a language cut.
  EXPECT_EQ(t.note_turn(LATIN, 20), std::nullopt);
}

TEST(TopicTracker, DroppedCutsKeepCountingUntilTheIntervalPasses) {
  TopicTracker t({.gap_s = 0, .max_turns = 3, .min_interval_s = 20.0});
  t.note_turn(LATIN, 0.0);
  t.note_turn(LATIN, 1.0);
  ASSERT_TRUE(t.note_turn(LATIN, 2.0));  // the third: first cut, never too soon
  t.note_turn(LATIN, 3.0);
  EXPECT_EQ(t.note_turn(LATIN, 4.0), std::nullopt);   // proposed, dropped
  EXPECT_EQ(t.note_turn(LATIN, 21.9), std::nullopt);  // 19.9 s after the cut: dropped
  EXPECT_EQ(t.turns(), 4);                            // the count went on
  EXPECT_EQ(t.cuts, 1);
  EXPECT_TRUE(t.note_turn(LATIN, 22.0));  // exactly 20.0 s
  EXPECT_EQ(t.cuts, 2);
}

TEST(TopicTracker, ResetKeepsCutsAndStartsTheInterval) {
  TopicTracker t({.gap_s = 5.0});
  t.note_turn(LATIN, 0.0);
  ASSERT_TRUE(t.note_turn(LATIN, 10.0));
  t.reset(50.0);
  EXPECT_EQ(t.cuts, 1);
  EXPECT_EQ(t.turns(), 0);
  t.note_turn(LATIN, 51.0);
  EXPECT_EQ(t.note_turn(LATIN, 60.0), std::nullopt);  // a silence, but 10 s after the reset
  EXPECT_TRUE(t.note_turn(LATIN, 75.0));              // 25 s after it
}

TEST(TopicTracker, ZeroOrNegativeSettingsSwitchRulesOff) {
  for (double off : {0.0, -1.0}) {
    TopicTracker t({.gap_s = off, .max_turns = static_cast<int>(off), .min_interval_s = off});
    for (int i = 0; i < 40; ++i) EXPECT_EQ(t.note_turn(LATIN, i * 100.0), std::nullopt) << off << " " << i;
  }
  // The interval off: cuts on consecutive turns.
  TopicTracker t({.gap_s = 1.0, .min_interval_s = 0.0});
  t.note_turn(LATIN, 0.0);
  EXPECT_TRUE(t.note_turn(LATIN, 2.0));
  EXPECT_TRUE(t.note_turn(LATIN, 4.0));
}

}  // namespace
}  // namespace zorvik::topic
