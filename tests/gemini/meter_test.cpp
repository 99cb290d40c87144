/*
 * Checks how audio and token reports of a session become one usage record and then one JSON line
 * in a file. Chunks of 16-bit audio add to the streamed time, and to the spoken time if they hold
 * sound; token reports are running totals per connection, so their rise is worked out first and
 * then added to the meter. Closing the meter returns the record and appends it to the path,
 * provided there is a path and something was metered. The file tests work in a folder of their
 * own, which the fixture removes before and after each test.
 */
#include "zorvik/gemini/meter.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvik/gemini/protocol.h"

namespace zorvik::gemini {
namespace {

// Packs each value as a 16-bit sample, low byte first: -163 is 0xFF5D and becomes the bytes 5D FF.
// Going through an unsigned type keeps the sign from being carried into the shift.
std::string samples(std::initializer_list<int> v) {
  std::string out;
  for (int s : v) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(HasSound, Table) {
  EXPECT_FALSE(has_sound(""));
  EXPECT_FALSE(has_sound("\x7f"));
  EXPECT_FALSE(has_sound(samples({0, 0})));
  // The default limit lies between these values: 163 on either side of zero is still silence, -164
  // is sound.
  EXPECT_FALSE(has_sound(samples({163, -163})));
  EXPECT_TRUE(has_sound(samples({0, -164})));
  // The lowest sample has no positive twin in 16 bits, so a magnitude kept in that width would
  // overflow; it must still count as loud.
  EXPECT_TRUE(has_sound(samples({-32768})));
  // 16384 / 32768 is exactly 0.5, and a level that only equals the limit is not sound.
  EXPECT_FALSE(has_sound(samples({16384}), 0.5));
  EXPECT_FALSE(has_sound(samples({0}) + "\x7f"));  // the odd byte is dropped
}

TEST(TokenCount, FromUsageSumsAudioDetails) {
  EXPECT_EQ(TokenCount::from_usage(UsageMetadata{}), TokenCount{});
  UsageMetadata u;
  u.prompt_token_count = 150;
  u.response_token_count = 40;
  // Only entries marked AUDIO are summed: the 30 of TEXT and the 9 without a modality stay out,
  // which leaves 120. In the response an AUDIO entry without a count adds nothing, which leaves 7.
  u.prompt_tokens_details = std::vector<ModalityTokenCount>{{"AUDIO", 120}, {"TEXT", 30}, {std::nullopt, 9}};
  u.response_tokens_details = std::vector<ModalityTokenCount>{{"AUDIO", std::nullopt}, {"AUDIO", 7}};
  EXPECT_EQ(TokenCount::from_usage(u), (TokenCount{150, 40, 120, 7}));
}

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

// Audio details outside the sane range are left out; the sum saturates.
TEST(TokenCount, AudioDetailsOutOfRangeAreIgnored) {
  auto audio = [](std::vector<ModalityTokenCount> details) {
    UsageMetadata u;
    u.response_tokens_details = std::move(details);
    return TokenCount::from_usage(u).response_audio;
  };
  // The limit applies to each entry and not to the sum. An entry that is too large or negative is
  // skipped while its neighbours still count, and two entries of exactly MAX_TOKEN_COUNT add up to
  // twice that.
  const std::vector<std::pair<std::vector<ModalityTokenCount>, std::int64_t>> cases = {
      {{{"AUDIO", INT64_TOP}, {"AUDIO", 1}}, 1},
      {{{"AUDIO", -5}, {"AUDIO", 7}}, 7},
      {{{"AUDIO", MAX_TOKEN_COUNT}, {"AUDIO", MAX_TOKEN_COUNT}}, 2 * MAX_TOKEN_COUNT},
      {{{"AUDIO", MAX_TOKEN_COUNT + 1}}, 0},
  };
  for (const auto& [details, expected] : cases) EXPECT_EQ(audio(details), expected);
}

// Each report of one connection is metered by its rise over the one before.
TEST(RunningTotals, MetersEachReportsRise) {
  struct Case {
    const char* name;
    std::vector<TokenCount> reports;  // one connection's, in order
    std::vector<TokenCount> steps;
  };
  // The four counts are followed separately. In the last case the second report moves only the
  // fourth count, by 50 - 40 = 10; the third report is then measured against 100, 40, 80 and 50,
  // giving 50, 20, 10 and 10. The fourth report drops the first count from 150 to 1, so that count
  // alone starts over and adds 1.
  const std::vector<Case> cases = {
      {"rising totals",
       {{100, 40, 80, 40}, {250, 100, 200, 100}, {400, 130, 300, 120}},
       {{100, 40, 80, 40}, {150, 60, 120, 60}, {150, 30, 100, 20}}},
      {"a repeated report adds nothing", {{100, 40, 80, 40}, {100, 40, 80, 40}}, {{100, 40, 80, 40}, {0, 0, 0, 0}}},
      {"a lower count starts a new run, taken whole",
       {{250, 100, 200, 100}, {30, 10, 20, 10}, {50, 10, 30, 20}},
       {{250, 100, 200, 100}, {30, 10, 20, 10}, {20, 0, 10, 10}}},
      {"counts out of range are left out and keep the total",
       {{100, 40, 80, 40}, {INT64_TOP, -1, MAX_TOKEN_COUNT + 1, 50}, {150, 60, 90, 60}, {1, 60, 90, 60}},
       {{100, 40, 80, 40}, {0, 0, 0, 10}, {50, 20, 10, 10}, {1, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    // A RunningTotals remembers the last totals it accepted, so each case needs a new one.
    RunningTotals run;
    std::vector<TokenCount> steps;
    for (const auto& r : c.reports) steps.push_back(run.rise(r));
    EXPECT_EQ(steps, c.steps) << c.name;
  }
  // After a resumption the new connection counts from zero, even where its
  // first total passes the old connection's last one: the old run would
  // have taken only the difference.
  RunningTotals old_connection;
  old_connection.rise({1000, 400, 800, 400});
  EXPECT_EQ(old_connection.rise({1200, 500, 900, 450}), (TokenCount{200, 100, 100, 50}));
  RunningTotals resumed;
  EXPECT_EQ(resumed.rise({1200, 500, 900, 450}), (TokenCount{1200, 500, 900, 450}));
}

TEST(UsageMeter, TokenSumsSaturateAndSkipCountsOutOfRange) {
  UsageMeter m;
  for (int i = 0; i < 10; ++i) m.billed({MAX_TOKEN_COUNT, MAX_TOKEN_COUNT, 0, 0});
  // Bad counts are dropped one by one: the 3 in the same report is still added.
  m.billed({-7, INT64_TOP, 3, MAX_TOKEN_COUNT + 1});
  EXPECT_EQ(m.usage.in_tokens, 10 * MAX_TOKEN_COUNT);
  EXPECT_EQ(m.usage.out_tokens, 10 * MAX_TOKEN_COUNT);
  EXPECT_EQ(m.usage.in_audio_tokens, 3);
  EXPECT_EQ(m.usage.out_audio_tokens, 0);
  // Set by hand to one below the top, so that the next report would overflow the sum; it has to
  // stop at the top instead of wrapping to a negative number.
  m.usage.out_tokens = INT64_TOP - 1;
  m.billed({0, MAX_TOKEN_COUNT, 0, 0});
  EXPECT_EQ(m.usage.out_tokens, INT64_TOP);
  EXPECT_GE(m.usage.billed_s(), 0.0);
}

TEST(Usage, DerivedFigures) {
  Usage u;
  EXPECT_EQ(u.billed_s(), 0.0);
  // With nothing spoken the ratio is 0.0, so no division by zero shows up in the record.
  EXPECT_EQ(u.silence_ratio(), 0.0);
  // Audio tokens are turned into seconds at 25 per second: 37 / 25 = 1.48. Without such tokens, as
  // below, the spoken seconds are used instead.
  u.out_audio_tokens = 37;
  EXPECT_DOUBLE_EQ(u.billed_s(), 1.48);
  u.out_audio_tokens = 0;
  u.spoken_s = 3.5;
  EXPECT_EQ(u.billed_s(), 3.5);
  u.spoken_s = 1.5;
  u.streamed_s = 6.0;
  EXPECT_EQ(u.silence_ratio(), 4.0);
}

TEST(UsageMeter, CountsSpeechSentAndTokens) {
  UsageMeter m("speak", "m");
  // 48000 bytes are 24000 samples of two bytes, one second at this rate. Being silent, it adds to
  // the streamed time and not to the spoken time.
  m.spoke(std::string(48000, '\0'), 24000);
  // Sound is judged for the whole chunk: a single loud sample among 47998 zero bytes makes the
  // full second count as spoken.
  std::string loud = samples({1000});
  m.spoke(loud + std::string(47998, '\0'), 24000);
  EXPECT_EQ(m.usage.streamed_s, 2.0);
  EXPECT_EQ(m.usage.spoken_s, 1.0);
  m.sent(3.5);
  // The later value replaces the earlier one, even when it is smaller, while billed below adds up.
  m.sent(2.0);
  EXPECT_EQ(m.usage.sent_s, 2.0);
  m.billed({10, 20, 5, 15});
  m.billed({10, 20, 5, 15});
  EXPECT_EQ(m.usage.in_tokens, 20);
  EXPECT_EQ(m.usage.out_tokens, 40);
  EXPECT_EQ(m.usage.in_audio_tokens, 10);
  EXPECT_EQ(m.usage.out_audio_tokens, 30);
  // snapshot returns a reference to one lasting record, so its address stays the same after more
  // audio.
  Usage& a = m.snapshot();
  m.spoke(loud, 24000);
  EXPECT_EQ(&a, &m.snapshot());
}

TEST(UsageLine, ExactFormat) {
  Usage u;
  u.slot = "listen";
  u.model = "modèl";
  u.started = 1700000000.25;
  u.session_s = 80.0;
  // Values that are not short decimals show that doubles are written with the digits needed to
  // read them back exactly. The ratio is the exception, rounded to three places: 0.3333 / 0.3
  // gives 1.111.
  u.spoken_s = 0.1 + 0.2;
  u.streamed_s = 1.0 / 3.0;
  u.out_audio_tokens = 37;
  EXPECT_EQ(usage_line(u),
            "{\"slot\": \"listen\", \"model\": \"modèl\", \"started\": 1700000000.25, \"session_s\": 80.0, "
            "\"spoken_s\": 0.30000000000000004, \"streamed_s\": 0.3333333333333333, \"sent_s\": 0.0, "
            "\"in_tokens\": 0, \"out_tokens\": 0, \"in_audio_tokens\": 0, \"out_audio_tokens\": 37, "
            "\"billed_s\": 1.48, \"silence_ratio\": 1.111}");
}

class MeterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs and tests that go on at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("meter-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing when the folder was never made. Access
    // is restored before the removal, which needs it.
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(MeterFile, WritesOneLinePerCloseOnlyWhenMetered) {
  // Neither the folder nor "sub" exists yet, so writing the line has to create both.
  auto path = dir_ / "sub" / "usage.jsonl";
  UsageMeter silent("speak", "m", path);
  // Audio sent to the model does not by itself make a session metered, so this close leaves no
  // file behind.
  silent.sent(2.0);
  EXPECT_GT(silent.close().session_s, 0.0);
  EXPECT_FALSE(silent.metered());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Tokens billed without any model speech are booked too.
  UsageMeter tokens("speak", "m", path);
  tokens.billed({1, 0, 0, 0});
  EXPECT_TRUE(tokens.metered());
  tokens.close();
  ASSERT_EQ(lines(path).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines(path)[0])["in_tokens"], 1);
  std::filesystem::remove(path);

  UsageMeter m("listen", "m", path);
  // 4800 silent bytes are 2400 samples, or 0.1 s. Streamed audio is enough to be metered, even
  // when none of it is speech.
  m.spoke(std::string(4800, '\0'), 24000);
  double first = m.close().session_s;
  // A second close appends another line instead of rewriting the first, with a session time that
  // has not gone down.
  m.close();
  auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  auto a = nlohmann::json::parse(got[0]);
  auto b = nlohmann::json::parse(got[1]);
  EXPECT_EQ(a["slot"], "listen");
  EXPECT_EQ(a["sent_s"], 0.0);
  EXPECT_EQ(a["streamed_s"], 0.1);
  EXPECT_GE(b["session_s"].get<double>(), first);
  // The line's keys, in the order written.
  std::vector<std::string> keys;
  // The ordered type keeps the keys as written; plain nlohmann::json would sort them by name and
  // hide a change of order.
  const auto ordered = nlohmann::ordered_json::parse(got[0]);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slot", "model", "started", "session_s", "spoken_s", "streamed_s",
                                            "sent_s", "in_tokens", "out_tokens", "in_audio_tokens",
                                            "out_audio_tokens", "billed_s", "silence_ratio"}));
  EXPECT_EQ(got[0].find("{\"slot\": "), 0u);
  EXPECT_NE(got[0].find("\"billed_s\": 0.0, \"silence_ratio\": 0.0}"), std::string::npos);
}

TEST_F(MeterFile, UnwritableFolderLosesTheLineQuietly) {
  // A regular file where the folder should be: no one can write below it,
  // root included.
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";
  UsageMeter m("speak", "m", dir_ / "blocker" / "usage.jsonl");
  // Without something metered, close would not try to write, and the failure would not be reached.
  m.spoke(std::string(4800, '\0'), 24000);
  EXPECT_NO_THROW(m.close());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "blocker" / "usage.jsonl"));
}

TEST(UsageLine, NumbersReadLikeShortestDecimals) {
  Usage u;
  // The pairs sit near the points where the notation changes: 0.0001 is plain but 1.5e-05 has an
  // exponent of two digits, and 1e16 is written with a plus sign. Whole numbers in plain notation
  // keep their ".0".
  for (auto [v, text] : {std::pair{100000.0, "100000.0"}, {1e16, "1e+16"}, {0.0001, "0.0001"}, {1.5e-05, "1.5e-05"},
                         {123.456, "123.456"}, {-2.0, "-2.0"}}) {
    u.session_s = v;
    EXPECT_NE(usage_line(u).find(std::string("\"session_s\": ") + text + ","), std::string::npos) << text;
  }
}

// Each connection's callback meters its reports by their rise over that
// connection's own earlier ones.
TEST(UsageMeter, EachConnectionCountsFromItsOwnFirstReport) {
  UsageMeter m;
  auto a = m.connection();
  a({100, 10, 0, 0});
  a({150, 10, 0, 0});
  auto b = m.connection();  // resumed: its first total is above A's last
  b({250, 5, 0, 0});
  a({160, 10, 0, 0});       // a late report of A still rises over A's own
  // A adds 100 and then 50, B's first total counts whole as 250, and A's late report adds 160 -
  // 150 = 10.
  EXPECT_EQ(m.usage.in_tokens, 150 + 250 + 10);
  EXPECT_EQ(m.usage.out_tokens, 10 + 5);
}

TEST(UsageMeter, WithoutPathWritesNothing) {
  UsageMeter m;
  m.spoke(std::string(4800, '\0'), 24000);
  EXPECT_EQ(m.close().slot, "speak");
}

}  // namespace
}  // namespace zorvik::gemini
