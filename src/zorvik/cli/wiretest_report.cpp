// The wire test's readings of its recorder's report and its judgement of the
// analysis: no device and no child process.
#include "zorvik/cli/wiretest.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "zorvik/app/identity.h"

namespace zorvik::cli {

// Uses the shortest text that reads back as the same double, then keeps it looking like a
// fraction: 3.0 comes out of to_chars as "3" and leaves as "3.0", while 2.5 stays as it is.
std::string wire_seconds(double seconds) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
  std::string text(buf, end);
  // An exponent form such as "1e+30" already reads as a floating-point number, and ".0" after it
  // would spoil it; infinities and NaN also stay bare.
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Walks the white-space separated tokens, so other text around the rate does no harm: "note
// rate=48000\n" gives 48000. Zero means that no usable rate was found.
int parse_rate(std::string_view notes) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < notes.size()) {
    while (i < notes.size() && is_space(notes[i])) ++i;
    std::size_t j = i;
    while (j < notes.size() && !is_space(notes[j])) ++j;
    const std::string_view token = notes.substr(i, j - i);
    i = j;
    // The prefix must open the token; "samplerate=48000" is passed over.
    if (!token.starts_with("rate=")) continue;
    std::string_view value = token.substr(5);
    // A second '=' ends the value, so "rate=48000=x" still reads 48000; without one, find gives
    // npos and substr keeps everything.
    value = value.substr(0, value.find('='));
    long long rate = 0;
    // from_chars takes no leading plus sign and stops at the first character that doesn't fit:
    // "rate=48000.0" leaves ptr at the dot and is refused below.
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
    // The first rate token decides, also when its value is no whole number.
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return 0;
    // Parsing into long long lets a value too big for int be refused here instead of being changed
    // by the cast.
    if (rate <= 0 || rate > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(rate);
  }
  return 0;
}

// Reads 32-bit little-endian floats. The division drops an incomplete last sample: 10 bytes give 2
// samples.
std::vector<float> decode_samples(std::string_view raw) {
  std::vector<float> samples(raw.size() / 4);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + 4 * k);
    // Building the word from bytes needs no alignment of `raw` and works in any host byte order:
    // 00 00 80 3F becomes 0x3F800000, which is 1.0f.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    samples[k] = std::bit_cast<float>(bits);
  }
  return samples;
}

// The measurements are listed first, then exactly one verdict is added; the order of the branches
// sets which finding wins.
WireReport judge(const audio::WireResult& r, std::optional<double> busy) {
  WireReport out;
  const double lost = r.at("lost_pct");
  const double snr = r.at("snr_db");
  const auto jumps = static_cast<long long>(r.at("jumps"));
  // The measured stretch is shorter than the tone asked for: its two ends,
  // where the sender opens and closes its stream, are no part of the cable.
  out.lines.push_back(fmt::format(
      "  sure            : {:.1f} sn olculdu (tonun basi ve sonu disarida: orada verici acilip kapaniyor)",
      r.at("seconds")));
  out.lines.push_back(fmt::format("  seviye          : {:.2f} dBFS  (sapma {:+.2f} dB)", r.at("level_db"),
                                  r.at("level_error_db")));
  out.lines.push_back(fmt::format("  SNR             : {:.1f} dB", snr));
  out.lines.push_back(fmt::format("  kesinti         : {} olay / {:.0f} ms  (en uzun {:.0f} ms)",
                                  static_cast<long long>(r.at("gaps")), r.at("lost_ms"), r.at("longest_gap_ms")));
  out.lines.push_back(fmt::format("  faz sicramasi   : {}", jumps));
  out.lines.push_back(fmt::format("  saat kaymasi    : {:+.1f} ppm", r.at("drift_ppm")));
  // Heavy loss is tested before `busy`, so other sound in the cable can't hide it.
  if (lost >= 1.0) {
    out.lines.push_back(fmt::format(
        "\n[red]BOZUK[/red] - kaybolan ses %{:.2f}. Karsi taraf bunu kesik/robotik duyar. Ayni surecte CPU'yu "
        "mesgul eden bir sey var.\n",
        lost));
    // Only this verdict sets the code; the others leave it at its initial value.
    out.code = 1;
  } else if (lost >= 0.05 || jumps > 0) {
    // Either sign is enough: 0.02 % lost with one phase jump lands here.
    out.lines.push_back(fmt::format(
        "\n[yellow]SINIRDA[/yellow] - kaybolan ses %{:.2f}, {} faz sicramasi. Makine zorlaniyor; ayni surecteki "
        "agir isleri azaltip tekrar dene.\n",
        lost, jumps));
  } else if (busy) {
    // Must come before the SNR test, since foreign sound counts as noise and would be blamed on
    // the cable or microphone gain.
    out.lines.push_back(fmt::format(
        "\n[green]SUREKLILIK TEMIZ[/green] - kesinti yok, kayip %{:.2f}.\n[yellow]Ama kabloda baska ses de "
        "vardi[/yellow] (olcumden once {:.1f} dBFS okundu), o yuzden SNR {:.1f} dB gercegi yansitmiyor. Temiz bir "
        "gurultu olcumu icin {}'yi kapatip tekrar calistir.\n",
        lost, *busy, snr, app::NAME));
  } else if (snr < 55) {
    // Reached only with loss under 0.05 %, no jumps and no `busy` reading; an SNR of exactly 55
    // passes as clean.
    out.lines.push_back(fmt::format(
        "\n[yellow]KESINTI YOK ama gurultu yuksek[/yellow] - SNR {:.1f} dB. Zamanlama iyi; kabloya ya da mikrofon "
        "kazancina bak.\n",
        snr));
  } else {
    out.lines.push_back(fmt::format(
        "\n[green]TEMIZ[/green] - kaybolan ses %{:.2f}, SNR {:.1f} dB. Karsi taraf kesinti duyuyorsa sorun bizde "
        "degil (VRChat mikrofon ayarlari ya da ag).\n",
        lost, snr));
  }
  return out;
}

}  // namespace zorvik::cli
