// The wire test's parent against stand-in workers: what it starts, how it
// reads the recorder's report, and how it fails. The background reading runs
// on a private cable's recording side on the test audio server. The console
// renders its markup, so the texts are compared without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/cli/cli.h"
#include "zorvik/cli/wiretest.h"
#include "zorvik/config/config.h"

namespace zorvik::cli {
namespace {

// The cable's name in this test process: the parent finds both of its ends
// on the test audio server, and no other test's cable matches it.
const std::string STUB_CABLE = "StubCable " + std::to_string(::getpid());

struct StubRun {
  zorvik::testing::TempDir dir;
  std::vector<std::string> set;
  config::Config cfg;
  zorvik::testing::TempCable cable{"zt_stub" + std::to_string(::getpid()), STUB_CABLE};

  StubRun() {
    EXPECT_TRUE(cable.ok());
    cfg.audio.output_device = STUB_CABLE;
    cfg.audio.input_device = 3;
    put("ZT_STUB_LOG", (dir / "log").string());
  }
  ~StubRun() {
    for (const auto& name : set) ::unsetenv(name.c_str());
  }
  void put(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set.push_back(name);
  }
  // Runs the command; returns its exit code and leaves its output in `out`
  // and `err`.
  int run(double seconds = 20.0, double limit_s = 30.0) {
    WireTestOptions o;
    o.command = std::vector<std::string>{std::string(ZORVIK_BINARY_DIR) + "/tests/wire_stub"};
    o.recorder_limit_s = limit_s;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = cmd_wiretest(cfg, seconds, o);
    err = ::testing::internal::GetCapturedStderr();
    out = ::testing::internal::GetCapturedStdout();
    return code;
  }
  std::string log() const { return zorvik::testing::read_file(dir / "log"); }
  std::string out;
  std::string err;
};

TEST(WireTestStub, ArgvAndDeviceHandOver) {
  StubRun s;
  s.put("ZT_RECORD_ERR", "rate=48000\n");
  s.put("ZT_RECORD_TONE", "10");
  EXPECT_EQ(s.run(), 0) << s.out;
  // The parent hands over both ends it found, by their full names.
  const std::string devices =
      R"({"input_device":3,"output_device":")" + STUB_CABLE + R"(","recording_device":")" + STUB_CABLE + R"( Out"})";
  // Each worker writes its own line when it starts, in no fixed order.
  const std::string log = s.log();
  EXPECT_NE(log.find("_wire record 24.0|" + devices + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("_wire send 20.0|" + devices + "\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(s.out.find("Kabloya dusen ses olculuyor  (20 sn)"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("  kablo: StubCable"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("TEMIZ - "), std::string::npos) << s.out;

  StubRun none;
  none.cfg.audio.input_device = config::DeviceSpec();
  none.put("ZT_RECORD_ERR", "rate=48000\n");
  none.put("ZT_RECORD_TONE", "6");
  none.run(10.5);
  EXPECT_NE(none.log().find(R"(_wire record 14.5|{"input_device":null,"output_device":")" + STUB_CABLE +
                            R"(","recording_device":")" + STUB_CABLE + R"( Out"})"),
            std::string::npos)
      << none.log();
}

TEST(WireTestStub, RateTokensAndEmptyRecordings) {
  struct Case {
    const char* name;
    const char* err;
    const char* tone;
    const char* expect;
    int code;
  };
  const Case cases[] = {
      {"ALSA-like noise, samplerate ignored, first rate wins",
       "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\nsamplerate=8000 rate=48000\nrate=44100\n", "10",
       "TEMIZ - ", 0},
      {"no rate token", "ALSA lib pcm.c: oops\n", "10", "Kayit alinamadi. ALSA lib pcm.c: oops", 1},
      {"a rate that is no whole number", "rate=48000.0\n", "10", "Kayit alinamadi. rate=48000.0", 1},
      {"zero bytes", "rate=48000\n", "", "Kayit alinamadi. rate=48000", 1},
  };
  for (const auto& c : cases) {
    StubRun s;
    s.put("ZT_RECORD_ERR", c.err);
    if (*c.tone) s.put("ZT_RECORD_TONE", c.tone);
    EXPECT_EQ(s.run(), c.code) << c.name << "\n" << s.out;
    EXPECT_NE(s.out.find(c.expect), std::string::npos) << c.name << "\n" << s.out;
  }
  StubRun quiet;
  quiet.put("ZT_RECORD_ERR", "rate=48000\n");
  quiet.put("ZT_RECORD_SILENCE", "10");
  EXPECT_EQ(quiet.run(), 1);
  EXPECT_NE(quiet.out.find("Kablodan hic sinyal gelmedi. Kablo adini kontrol et."), std::string::npos)
      << quiet.out;
  StubRun tail;
  tail.put("ZT_RECORD_ERR", "rate=48000\n");
  tail.put("ZT_RECORD_TONE", "10");
  tail.put("ZT_RECORD_BYTES", "xyz");  // a partial sample is dropped
  EXPECT_EQ(tail.run(), 0) << tail.out;
}

TEST(WireTestStub, FailedWorkersSenderFirst) {
  StubRun s;
  s.put("ZT_RECORD_ERR", "rate=48000\nrecorder note\n");
  s.put("ZT_RECORD_TONE", "10");
  s.put("ZT_SEND_ERR", "  no microphone \n");
  s.put("ZT_SEND_EXIT", "1");
  EXPECT_EQ(s.run(), 1);
  EXPECT_NE(s.out.find("Olcum basarisiz.\nno microphone\nrate=48000\nrecorder note\n"), std::string::npos)
      << s.out;

  StubRun r;
  r.put("ZT_RECORD_ERR", "rate=48000\n\xff bad byte");
  r.put("ZT_RECORD_EXIT", "1");
  EXPECT_EQ(r.run(), 1);
  EXPECT_NE(r.out.find("Olcum basarisiz.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bad byte"), std::string::npos) << r.out;
}

TEST(WireTestStub, ARecorderThatNeverEndsIsKilled) {
  StubRun s;
  s.put("ZT_RECORD_ERR", "rate=48000\n");
  s.put("ZT_RECORD_HANG", "1");
  EXPECT_EQ(s.run(20.0, 0.5), 1);
  EXPECT_NE(s.out.find("Kaydedici surec yanit vermedi."), std::string::npos) << s.out;
}

// A length outside the accepted range is refused on standard error before
// any worker starts, naming the range; no cable is blamed.
TEST(WireTestStub, ALengthOutsideTheRangeIsRefusedBeforeAnyWorker) {
  const std::pair<double, const char*> cases[] = {
      {-5.0, "-5"}, {0.0, "0"}, {1.99, "1.99"}, {600.5, "600.5"}, {std::nan(""), "nan"}};
  for (const auto& [seconds, shown] : cases) {
    StubRun s;
    EXPECT_EQ(s.run(seconds), 2) << shown;
    EXPECT_EQ(s.err, std::string("--seconds 2 ile 600 arasinda olmali (verilen: ") + shown + ").\n");
    EXPECT_EQ(s.out, "") << "nothing on standard output";
    EXPECT_EQ(s.log(), "") << "no worker is started";
  }
  StubRun edge;
  edge.put("ZT_RECORD_ERR", "rate=48000\n");
  edge.put("ZT_RECORD_TONE", "6");
  EXPECT_EQ(edge.run(2.0), 0) << edge.out;
}

// The command refuses the length before anything else runs: no settings
// note and no cable help comes first, nothing goes to standard output. The
// self-test's listening time has the same bounds and the same refusal.
TEST(WireTestStub, TheCommandRefusesALengthOnStandardErrorBeforeTheAudioSetUp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wiretest", "1"}, {"selftest", "-1"}, {"selftest", "0"}, {"selftest", "1.5"}, {"selftest", "100000"}};
  for (const auto& [command, seconds] : cases) {
    SCOPED_TRACE(command + " --seconds " + seconds);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = cli::main({command, "--seconds", seconds});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "--seconds 2 ile 600 arasinda olmali (verilen: " + seconds + ").\n");
    EXPECT_EQ(out, "");
  }
}

// The cable's name and the workers' notes are shown as they are, never read
// as markup.
TEST(WireTestStub, TheCableNameAndTheNotesAreNoMarkup) {
  StubRun s;
  const std::string marked = "[red]Stub[/red]Cable " + std::to_string(::getpid());
  zorvik::testing::TempCable cable("zt_stub_marked" + std::to_string(::getpid()), marked);
  ASSERT_TRUE(cable.ok());
  s.cfg.audio.output_device = marked;
  s.put("ZT_RECORD_ERR", "[bold]no[/bold] rate\n");
  s.put("ZT_RECORD_TONE", "6");
  EXPECT_EQ(s.run(), 1);
  EXPECT_NE(s.out.find("  kablo: [red]Stub[/red]Cable"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Kayit alinamadi. [bold]no[/bold] rate"), std::string::npos) << s.out;
}

// Either end of the cable missing: the refusal, and no worker started.
TEST(WireTestStub, AMissingEndStartsNoWorker) {
  {
    StubRun absent;
    absent.cfg.audio.output_device = "Zt Absent Cable";
    EXPECT_EQ(absent.run(), 1);
    EXPECT_NE(absent.out.find("Kablo olculemedi: 'Zt Absent Cable' adinda bir cikis aygiti yok.\n"),
              std::string::npos)
        << absent.out;
    EXPECT_EQ(absent.log(), "") << "no worker is started";
  }
  // Its cable gone with it, this run's cable is the only one of its name.
  StubRun half;
  half.cable.remove_source();
  EXPECT_EQ(half.run(), 1);
  EXPECT_NE(half.out.find("Kablo olculemedi: " + STUB_CABLE + " aygitinin kayit tarafi (kablonun obur ucu) yok.\n"),
            std::string::npos)
      << half.out;
  EXPECT_NE(half.out.find("murvane prereq cable"), std::string::npos) << half.out;
  EXPECT_EQ(half.out.find("Kabloya dusen ses olculuyor"), std::string::npos) << half.out;
  EXPECT_EQ(half.log(), "") << "no worker is started";
}

TEST(WireTestStub, NoCableConfigured) {
  StubRun s;
  s.cfg.audio.output_device = config::DeviceSpec();
  EXPECT_EQ(s.run(), 1);
  EXPECT_NE(s.out.find("audio.output_device ayarli degil; olculecek kablo yok."), std::string::npos);
  EXPECT_EQ(s.log(), "") << "no worker is started";
}

}  // namespace
}  // namespace zorvik::cli
