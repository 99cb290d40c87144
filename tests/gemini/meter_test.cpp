#include "zorvik/gemini/meter.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvik/gemini/protocol.h"

namespace zorvik::gemini {
namespace {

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
  EXPECT_FALSE(has_sound(samples({163, -163})));
  EXPECT_TRUE(has_sound(samples({0, -164})));
  EXPECT_TRUE(has_sound(samples({-32768})));
  EXPECT_FALSE(has_sound(samples({16384}), 0.5));
  EXPECT_FALSE(has_sound(samples({0}) + "\x7f"));  // the odd byte is dropped
}

TEST(TokenCount, FromUsageSumsAudioDetails) {
  EXPECT_EQ(TokenCount::from_usage(UsageMetadata{}), TokenCount{});
  UsageMetadata u;
  u.prompt_token_count = 150;
  u.response_token_count = 40;
  u.prompt_tokens_details = std::vector<ModalityTokenCount>{{"AUDIO", 120}, {"TEXT", 30}, {std::nullopt, 9}};
  u.response_tokens_details = std::vector<ModalityTokenCount>{{"AUDIO", std::nullopt}, {"AUDIO", 7}};
  EXPECT_EQ(TokenCount::from_usage(u), (TokenCount{150, 40, 120, 7}));
}

TEST(Usage, DerivedFigures) {
  Usage u;
  EXPECT_EQ(u.billed_s(), 0.0);
  EXPECT_EQ(u.silence_ratio(), 0.0);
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
  m.spoke(std::string(48000, '\0'), 24000);
  std::string loud = samples({1000});
  m.spoke(loud + std::string(47998, '\0'), 24000);
  EXPECT_EQ(m.usage.streamed_s, 2.0);
  EXPECT_EQ(m.usage.spoken_s, 1.0);
  m.sent(3.5);
  m.sent(2.0);
  EXPECT_EQ(m.usage.sent_s, 2.0);
  m.billed({10, 20, 5, 15});
  m.billed({10, 20, 5, 15});
  EXPECT_EQ(m.usage.in_tokens, 20);
  EXPECT_EQ(m.usage.out_tokens, 40);
  EXPECT_EQ(m.usage.in_audio_tokens, 10);
  EXPECT_EQ(m.usage.out_audio_tokens, 30);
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
    dir_ = std::filesystem::temp_directory_path() /
           ("meter-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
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

TEST_F(MeterFile, WritesOneLinePerCloseOnlyWithSpeech) {
  auto path = dir_ / "sub" / "usage.jsonl";
  UsageMeter silent("speak", "m", path);
  silent.billed({1, 2, 3, 4});
  silent.sent(2.0);
  EXPECT_GT(silent.close().session_s, 0.0);
  EXPECT_FALSE(std::filesystem::exists(path));

  UsageMeter m("listen", "m", path);
  m.spoke(std::string(4800, '\0'), 24000);
  double first = m.close().session_s;
  m.close();
  auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  auto a = nlohmann::json::parse(got[0]);
  auto b = nlohmann::json::parse(got[1]);
  EXPECT_EQ(a["slot"], "listen");
  EXPECT_EQ(a["sent_s"], 0.0);
  EXPECT_EQ(a["streamed_s"], 0.1);
  EXPECT_GE(b["session_s"].get<double>(), first);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(got[0].find("{\"slot\": "), 0u);
  EXPECT_NE(got[0].find("\"billed_s\": 0.0, \"silence_ratio\": 0.0}"), std::string::npos);
}

TEST_F(MeterFile, UnwritableFolderLosesTheLineQuietly) {
  // A regular file where the folder should be: no one can write below it,
  // root included.
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";
  UsageMeter m("speak", "m", dir_ / "blocker" / "usage.jsonl");
  m.spoke(std::string(4800, '\0'), 24000);
  EXPECT_NO_THROW(m.close());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "blocker" / "usage.jsonl"));
}

TEST(UsageLine, NumbersReadLikeShortestDecimals) {
  Usage u;
  for (auto [v, text] : {std::pair{100000.0, "100000.0"}, {1e16, "1e+16"}, {0.0001, "0.0001"}, {1.5e-05, "1.5e-05"},
                         {123.456, "123.456"}, {-2.0, "-2.0"}}) {
    u.session_s = v;
    EXPECT_NE(usage_line(u).find(std::string("\"session_s\": ") + text + ","), std::string::npos) << text;
  }
}

TEST(UsageMeter, WithoutPathWritesNothing) {
  UsageMeter m;
  m.spoke(std::string(4800, '\0'), 24000);
  EXPECT_EQ(m.close().slot, "speak");
}

}  // namespace
}  // namespace zorvik::gemini
