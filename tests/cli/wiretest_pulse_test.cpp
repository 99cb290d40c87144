// The wire test end to end on the test audio server: the program measures a
// private cable with its own recorder and sender processes. The cables'
// names appear only in the configuration file, so a measurement on them
// shows that the workers took the devices the parent handed over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/platform/process.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;

platform::Collected murvane(const t::TempDir& tmp, std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(ZORVIK_BINARY_DIR) + "/bin/murvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions o;
  o.env.emplace_back("ZORVIK_DATA_DIR", (tmp / "data").string());
  std::string error;
  auto child = platform::spawn_piped(argv, o, &error);
  EXPECT_TRUE(child) << error;
  if (!child) return {};
  // A hang guard only: a run takes the tone's seconds plus about six.
  return platform::collect(*child, {.limit_s = 120});
}

double figure(const std::string& out, const std::string& label_regex) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(label_regex + R"(\s*:\s*([-+0-9.]+))"))) return std::nan("");
  return std::stod(m[1]);
}

struct Wire {
  t::TempDir tmp;
  t::TempCable cable{"zw_wire", "WireCable", "zw_wire_out", "WireCable Out"};
  t::TempCable mic{"zw_mic", "Feed of the test microphone", "zw_mic_out", "WireMic"};
  std::string config;
  Wire() {
    config = tmp.write("config.yaml",
                       "audio:\n  output_device: \"WireCable\"\n  input_device: \"WireMic\"\n"
                       "  room_device: null\n")
                 .string();
  }
};

TEST(WireTestPulse, TheToneArrivesAtItsLevelOnTheConfiguredCable) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  const auto r = murvane(w.tmp, {"--config", w.config, "wiretest", "--seconds", "6"});
  // The tone's level on the cable: the workers played and recorded the
  // configured cable, not the defaults.
  EXPECT_NEAR(figure(r.out, "seviye"), -12.04, 0.2) << r.out << r.err;
  EXPECT_FALSE(std::isnan(figure(r.out, "SNR"))) << r.out;
  EXPECT_FALSE(std::isnan(figure(r.out, "saat kaymasi"))) << r.out;
}

TEST(WireTestPulse, TheRecorderAloneAndBadDurations) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  const auto rec = murvane(w.tmp, {"--config", w.config, "_wire", "record", "1.0", "ignored"});
  EXPECT_EQ(rec.code, 0) << rec.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rec.err, m, std::regex(R"(rate=(\d+)\n)"))) << rec.err;
  const double rate = std::stod(m[1]);
  EXPECT_GT(rate, 0.0);
  EXPECT_EQ(rec.out.size() % 4, 0u);
  for (std::vector<std::string> args : {std::vector<std::string>{"_wire", "send"}, {"_wire", "send", "abc"},
                                        {"_wire", "record", "abc"}}) {
    args.insert(args.begin(), {"--config", w.config});
    const auto r = murvane(w.tmp, args);
    EXPECT_EQ(r.code, 1) << args.back() << r.err;
    EXPECT_EQ(r.err.find("rate="), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
}  // namespace zorvik::cli
