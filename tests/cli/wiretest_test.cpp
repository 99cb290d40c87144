// The wire test's reading of the recorder's report and its verdicts.
#include "zorvik/cli/wiretest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace zorvik::cli {
namespace {

// The text has to keep a decimal point on whole numbers (24.0 gives "24.0", not "24") and has to
// carry enough digits to read back as the very same double.
TEST(WireSeconds, WrittenAsPythonWritesAFloat) {
  EXPECT_EQ(wire_seconds(24.0), "24.0");
  EXPECT_EQ(wire_seconds(20.0), "20.0");
  EXPECT_EQ(wire_seconds(10.5), "10.5");
  // In binary floating point 0.1 + 0.2 is not 0.3, so a fixed or shortened precision would print
  // "0.3" and fail here.
  EXPECT_EQ(wire_seconds(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(std::stod(wire_seconds(6.0 + 4)), 10.0);
}

// Tokens are split at whitespace, and one counts only if it begins with exactly "rate=", in lower
// case. That is why "samplerate=22050 rate=44100" gives 44100. A result of 0 means that no usable
// rate was found.
TEST(ParseRate, FirstRateTokenAmidNoise) {
  struct Case {
    const char* notes;
    int rate;
  };
  const Case cases[] = {
      {"rate=48000\n", 48000},
      {"ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear\nsamplerate=22050 rate=44100\n"
       "rate=48000\n",
       44100},
      {"xrate=16000 rate=8000", 8000},
      {"rate=44100=extra", 44100},
      {"\trate=32000\r\n", 32000},
      {"Rate=48000", 0},
      {"samplerate=48000", 0},
      {"", 0},
      {"rate=", 0},
      {"rate=48000.5 rate=44100", 0},  // the first token decides, and it is no whole number
      {"rate=abc", 0},
      {"rate=-48000", 0},
      {"rate=99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rate(c.notes), c.rate) << c.notes;
}

TEST(DecodeSamples, LittleEndianFloatsAndTheTailIsDropped) {
  const unsigned char bytes[] = {0x00, 0x00, 0x80, 0x3f,   // 1.0
                                 0x00, 0x00, 0x00, 0xbf,   // -0.5
                                 0x01, 0x02, 0x03};        // a partial sample
  // The length is passed explicitly because the data starts with zero bytes; built from the
  // pointer alone, the string would end at the first of them and be empty.
  const std::string raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  EXPECT_EQ(decode_samples(raw), (std::vector<float>{1.0f, -0.5f}));
  // Seven bytes hold one whole four-byte sample and three left over, so one value comes back.
  EXPECT_EQ(decode_samples(raw.substr(0, 7)).size(), 1u);
  EXPECT_TRUE(decode_samples("").empty());
}

// Builds a result for a recording of 18 seconds. One percent of that is 180 ms, hence lost_ms =
// lost_pct * 180. Any loss above zero also brings three gaps, the longest 25 ms, so the figures
// agree with each other.
audio::WireResult figures(double lost_pct, double jumps, double snr) {
  return audio::WireResult({{"seconds", 18.0},
                            {"level_db", -12.0412},
                            {"level_error_db", -0.0012},
                            {"snr_db", snr},
                            {"gaps", lost_pct > 0 ? 3.0 : 0.0},
                            {"lost_ms", lost_pct * 180.0},
                            {"lost_pct", lost_pct},
                            {"longest_gap_ms", lost_pct > 0 ? 25.0 : 0.0},
                            {"jumps", jumps},
                            {"drift_ppm", 1.26}});
}

// Loss and phase jumps are judged before a busy background, and that before the SNR. A jump with a
// busy cable is therefore still marginal, and an SNR of 20 dB on a busy cable is not called noisy.
// Only the broken verdict here returns code 1.
TEST(Judge, TheTableAndTheFirstVerdictThatHolds) {
  struct Case {
    const char* name;
    audio::WireResult r;
    std::optional<double> busy;
    const char* starts;
    int code;
  };
  const Case cases[] = {
      {"lost 1.0 is broken", figures(1.0, 0, 70), std::nullopt, "\n[red]BOZUK[/red] - kaybolan ses %1.00.", 1},
      {"lost 0.05 is marginal", figures(0.05, 0, 70), std::nullopt, "\n[yellow]SINIRDA[/yellow] - kaybolan ses %0.05, 0 faz", 0},
      {"one jump while busy is marginal", figures(0, 1, 70), -20.0, "\n[yellow]SINIRDA[/yellow] - kaybolan ses %0.00, 1 faz", 0},
      {"busy: noise not judged", figures(0, 0, 20), -20.04, "\n[green]SUREKLILIK TEMIZ[/green] - kesinti yok, kayip %0.00.", 0},
      {"a full-scale background is busy", figures(0, 0, 70), 0.0, "\n[green]SUREKLILIK TEMIZ[/green]", 0},
      {"SNR below 55 is noisy", figures(0, 0, 54.99), std::nullopt, "\n[yellow]KESINTI YOK ama gurultu yuksek[/yellow] - SNR 55.0 dB.", 0},
      {"SNR exactly 55 is clean", figures(0, 0, 55.0), std::nullopt, "\n[green]TEMIZ[/green] - kaybolan ses %0.00, SNR 55.0 dB.", 0},
  };
  for (const auto& c : cases) {
    const auto report = judge(c.r, c.busy);
    ASSERT_EQ(report.lines.size(), 7u) << c.name;
    EXPECT_EQ(report.lines.back().rfind(c.starts, 0), 0u) << c.name << "\n" << report.lines.back();
    EXPECT_EQ(report.code, c.code) << c.name;
  }
  const auto busy = judge(figures(0, 0, 20), 0.0);
  EXPECT_NE(busy.lines.back().find("(olcumden once 0.0 dBFS okundu), o yuzden SNR 20.0 dB gercegi yansitmiyor. "
                                   "Temiz bir gurultu olcumu icin Murvane'yi kapatip tekrar calistir.\n"),
            std::string::npos)
      << busy.lines.back();
  // Loss of 0.05 percent becomes 0.05 * 180 = 9 ms. The 2.9 jumps are shown as 2, cut and not
  // rounded, while 61.234 dB and 1.26 ppm are rounded to one decimal.
  const auto table = judge(figures(0.05, 2.9, 61.234), std::nullopt).lines;
  EXPECT_EQ(table[0],
            "  sure            : 18.0 sn olculdu (tonun basi ve sonu disarida: orada verici acilip kapaniyor)");
  EXPECT_EQ(table[1], "  seviye          : -12.04 dBFS  (sapma -0.00 dB)");
  EXPECT_EQ(table[2], "  SNR             : 61.2 dB");
  EXPECT_EQ(table[3], "  kesinti         : 3 olay / 9 ms  (en uzun 25 ms)");
  EXPECT_EQ(table[4], "  faz sicramasi   : 2");
  EXPECT_EQ(table[5], "  saat kaymasi    : +1.3 ppm");
}

}  // namespace
}  // namespace zorvik::cli
