#include "zorvik/cli/wiretest.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "zorvik/app/paths.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/audio/tone_source.h"
#include "zorvik/cli/console.h"
#include "zorvik/config/config.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"
#include "zorvik/text/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zorvik/app/identity.h"

namespace zorvik::cli {

std::string wire_seconds(double seconds) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
  std::string text(buf, end);
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

int parse_rate(std::string_view notes) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < notes.size()) {
    while (i < notes.size() && is_space(notes[i])) ++i;
    std::size_t j = i;
    while (j < notes.size() && !is_space(notes[j])) ++j;
    const std::string_view token = notes.substr(i, j - i);
    i = j;
    if (!token.starts_with("rate=")) continue;
    std::string_view value = token.substr(5);
    value = value.substr(0, value.find('='));
    long long rate = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
    // The first rate token decides, also when its value is no whole number.
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return 0;
    if (rate <= 0 || rate > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(rate);
  }
  return 0;
}

std::vector<float> decode_samples(std::string_view raw) {
  std::vector<float> samples(raw.size() / 4);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + 4 * k);
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    samples[k] = std::bit_cast<float>(bits);
  }
  return samples;
}

WireReport judge(const audio::WireResult& r, std::optional<double> busy) {
  WireReport out;
  const double lost = r.at("lost_pct");
  const double snr = r.at("snr_db");
  const auto jumps = static_cast<long long>(r.at("jumps"));
  out.lines.push_back(fmt::format("  sure            : {:.1f} sn", r.at("seconds")));
  out.lines.push_back(fmt::format("  seviye          : {:.2f} dBFS  (sapma {:+.2f} dB)", r.at("level_db"),
                                  r.at("level_error_db")));
  out.lines.push_back(fmt::format("  SNR             : {:.1f} dB", snr));
  out.lines.push_back(fmt::format("  kesinti         : {} olay / {:.0f} ms  (en uzun {:.0f} ms)",
                                  static_cast<long long>(r.at("gaps")), r.at("lost_ms"), r.at("longest_gap_ms")));
  out.lines.push_back(fmt::format("  faz sicramasi   : {}", jumps));
  out.lines.push_back(fmt::format("  saat kaymasi    : {:+.1f} ppm", r.at("drift_ppm")));
  if (lost >= 1.0) {
    out.lines.push_back(fmt::format(
        "\n[red]BOZUK[/red] - kaybolan ses %{:.2f}. Karsi taraf bunu kesik/robotik duyar. Ayni surecte CPU'yu "
        "mesgul eden bir sey var.\n",
        lost));
    out.code = 1;
  } else if (lost >= 0.05 || jumps > 0) {
    out.lines.push_back(fmt::format(
        "\n[yellow]SINIRDA[/yellow] - kaybolan ses %{:.2f}, {} faz sicramasi. Makine zorlaniyor; ayni surecteki "
        "agir isleri azaltip tekrar dene.\n",
        lost, jumps));
  } else if (busy) {
    out.lines.push_back(fmt::format(
        "\n[green]SUREKLILIK TEMIZ[/green] - kesinti yok, kayip %{:.2f}.\n[yellow]Ama kabloda baska ses de "
        "vardi[/yellow] (olcumden once {:.1f} dBFS okundu), o yuzden SNR {:.1f} dB gercegi yansitmiyor. Temiz bir "
        "gurultu olcumu icin {}'yi kapatip tekrar calistir.\n",
        lost, *busy, snr, app::NAME));
  } else if (snr < 55) {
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

// --- Commands ------------------------------------------------------------------

namespace zorvik::cli {

namespace {

struct WireDevices {
  audio::DeviceSpec output;
  audio::DeviceSpec input;
};

nlohmann::json spec_json(const config::DeviceSpec& spec) {
  if (spec.is_index()) return spec.index();
  if (spec.is_name()) return spec.name();
  return nullptr;
}

audio::DeviceSpec spec_from(const nlohmann::json& j) {
  if (j.is_number_integer()) {
    // get<int>() would wrap a value outside int onto another device.
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : j.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                j.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) throw std::runtime_error("device index out of range: " + j.dump());
    return audio::DeviceSpec(static_cast<int>(j.get<std::int64_t>()));
  }
  if (j.is_string()) return audio::DeviceSpec(j.get<std::string>());
  if (j.is_null()) return audio::DeviceSpec();
  throw std::runtime_error("device entry is neither an index, a name nor null");
}

// The devices the parent announced, else the worker's own settings.
WireDevices worker_devices(const config::Config& cfg) {
  WireDevices d{audio::from_setting(cfg.audio.output_device), audio::from_setting(cfg.audio.input_device)};
  const char* env = std::getenv(std::string(WIRE_DEVICES_ENV).c_str());
  if (env == nullptr) return d;
  text::JsonFault fault;
  const std::optional<nlohmann::json> parsed = text::read_json(env, &fault);
  if (!parsed) throw std::runtime_error(std::string(WIRE_DEVICES_ENV) + ": " + fault.message);
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) throw std::runtime_error(std::string(WIRE_DEVICES_ENV) + " is not an object");
  if (j.contains("output_device")) d.output = spec_from(j.at("output_device"));
  if (j.contains("input_device")) d.input = spec_from(j.at("input_device"));
  return d;
}

// The recording side of the cable that `output` plays into: for a known
// cable its other end (no endpoint name contains the playback side's name),
// otherwise the endpoint the spec itself finds among recording devices, with
// the default recording device as fallback.
std::optional<int> recording_side(const audio::DeviceSpec& output) {
  if (const auto id = audio::cable_id(output)) {
    const auto snap = platform::audio_host()->snapshot();
    for (const auto& dev : snap.devices) {
      if (dev.max_input_channels > 0 && audio::cable_id(audio::DeviceSpec(dev.name)) == id) {
        return audio::resolve_soft(audio::DeviceSpec(dev.name), "input").index;
      }
    }
  }
  return audio::resolve_soft(output, "input").index;
}

double parse_seconds(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("sure eksik");
  const std::string& text = args.front();
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    throw std::invalid_argument("sure bir sayi degil: " + text);
  }
  if (value < 0) throw std::invalid_argument("sure negatif olamaz: " + text);
  return value;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// How long a worker waits for its stream's first block before it counts its
// seconds anyway.
constexpr double FIRST_BLOCK_LIMIT_S = 5.0;

// Waits until `count` is above zero, at most FIRST_BLOCK_LIMIT_S.
template <class Counter>
void wait_for_first(const Counter& count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(FIRST_BLOCK_LIMIT_S);
  while (count.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Records `frames` frames (at most) from the cable's recording side into a
// buffer sized before the stream opens; the callback copies and counts,
// nothing else. Returns the frames recorded.
struct Capture {
  std::vector<float> samples;
  std::atomic<std::size_t> filled{0};
  std::atomic<std::size_t> dropped{0};
  platform::Event full;

  explicit Capture(std::size_t capacity) : samples(capacity) {}

  platform::StreamCallback callback(bool stop_when_full) {
    return [this, stop_when_full](const float* in, float*, std::size_t frames, const platform::StreamTime&,
                                  platform::StreamFlags) {
      const std::size_t at = filled.load(std::memory_order_relaxed);
      if (in == nullptr || frames > samples.size() - at) {
        // A partial last block still fills the buffer for a fixed-length read.
        if (in != nullptr && stop_when_full) {
          std::copy(in, in + (samples.size() - at), samples.begin() + static_cast<std::ptrdiff_t>(at));
          filled.store(samples.size(), std::memory_order_release);
        } else {
          dropped.fetch_add(1, std::memory_order_relaxed);
        }
      } else {
        std::copy(in, in + frames, samples.begin() + static_cast<std::ptrdiff_t>(at));
        filled.store(at + frames, std::memory_order_release);
      }
      if (stop_when_full && filled.load(std::memory_order_relaxed) == samples.size()) full.set();
      return platform::CallbackResult::continue_stream;
    };
  }
};

std::unique_ptr<platform::AudioStream> open_input(std::optional<int> device, int rate, platform::StreamCallback cb) {
  platform::StreamParams p;
  p.direction = platform::StreamDirection::input;
  p.device = device;
  p.channels = 1;
  p.sample_rate = rate;
  p.frames_per_buffer = 0;
  p.callback = std::move(cb);
  return platform::audio_host()->open_stream(std::move(p));
}

int run_recorder(const WireDevices& devices, double seconds, int samples_fd) {
  [[maybe_unused]] const auto apartment = audio::com_apartment();
  const auto device = recording_side(devices.output);
  const int rate = audio::device_rate(device, "input");
  Capture capture(static_cast<std::size_t>((seconds + 1.0) * rate));
  {
    auto stream = open_input(device, rate, capture.callback(false));
    stream->start();
    // The recording's length counts from its first block: an endpoint can
    // take a while to deliver (an idle virtual cable renders in blocks of up
    // to two seconds), and that wait is no part of what was asked for.
    wait_for_first(capture.filled);
    sleep_seconds(seconds);
    stream->stop();
    stream->close();
  }
  if (const auto dropped = capture.dropped.load()) {
    get_logger("zorvik.wiretest")->warn("kayit tamponu doldu; " + std::to_string(dropped) + " blok atildi");
  }
  const std::string line = "rate=" + std::to_string(rate) + "\n";
  if (!write_all(2, line.data(), line.size())) return 1;
  static_assert(std::endian::native == std::endian::little, "the samples are written as they lie in memory");
  const std::size_t n = capture.filled.load(std::memory_order_acquire);
  if (!write_all(samples_fd, reinterpret_cast<const char*>(capture.samples.data()), n * sizeof(float))) return 1;
  return 0;
}

int run_sender(const WireDevices& devices, double seconds) {
  [[maybe_unused]] const auto apartment = audio::com_apartment();
  audio::ToneSource tone(devices.input, devices.output);
  tone.start();
  // The microphone paces the tone: its seconds count from its first block.
  wait_for_first(tone.blocks_in);
  sleep_seconds(seconds);
  tone.stop();
  // The path's own glitch counters, for whoever reads the sender's report:
  // a gap in the measurement that the buffer saw too points at this side.
  std::string line = "verici: bloklar=" + std::to_string(tone.blocks_in.load());
  for (const auto& [name, value] : tone.stats()) line += fmt::format(" {}={:g}", name, value);
  line += "\n";
  write_all(2, line.data(), line.size());
  return 0;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Invalid UTF-8 bytes become U+FFFD, so the notes print as text.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > in.size() || (len == 2 && c < 0xC2)) {
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) ok = ok && (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::optional<double> _cable_activity(const config::Config& cfg, double seconds) {
  try {
    [[maybe_unused]] const auto apartment = audio::com_apartment();
    const auto device = recording_side(audio::from_setting(cfg.audio.output_device));
    const int rate = audio::device_rate(device, "input");
    Capture capture(static_cast<std::size_t>(std::trunc(rate * seconds)));
    if (!capture.samples.empty()) {
      auto stream = open_input(device, rate, capture.callback(true));
      stream->start();
      // A stream that stops delivering is quiet; the guard only bounds the wait.
      capture.full.wait_for(seconds + 5.0);
      stream->stop();
      stream->close();
    }
    float peak = 0.0f;
    const std::size_t n = capture.filled.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(capture.samples[i]));
    if (peak < 0.001f) return std::nullopt;
    return 20.0 * std::log10(static_cast<double>(peak));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int cmd_wire_worker(const config::Config& cfg, const std::string& role, const std::vector<std::string>& args) {
  // Standard output carries the samples and nothing else: whatever else this
  // process prints (console, libraries) goes to standard error.
  const int samples_fd = ::dup(1);
  if (samples_fd < 0 || ::dup2(2, 1) < 0) return 1;
  try {
    const double seconds = parse_seconds(args);
    const WireDevices devices = worker_devices(cfg);
    const int code = role == "record" ? run_recorder(devices, seconds, samples_fd) : run_sender(devices, seconds);
    ::close(samples_fd);
    return code;
  } catch (const std::exception& e) {
    const std::string line = std::string("_wire ") + role + ": " + e.what() + "\n";
    write_all(2, line.data(), line.size());
    ::close(samples_fd);
    return 1;
  }
}

int cmd_wiretest(const config::Config& cfg, double seconds, const WireTestOptions& options) {
  if (!(seconds >= WIRE_MIN_SECONDS && seconds <= WIRE_MAX_SECONDS)) {
    console().print(fmt::format("[red]--seconds {:g} ile {:g} arasinda olmali (verilen: {}).[/red]",
                                WIRE_MIN_SECONDS, WIRE_MAX_SECONDS, modes::Console::escape(fmt::format("{:g}", seconds))));
    return 2;
  }
  const config::DeviceSpec& cable = cfg.audio.output_device;
  if (cable.is_none()) {
    console().print("[red]audio.output_device ayarli degil; olculecek kablo yok.[/red]");
    return 1;
  }
  console().print(fmt::format("\n[bold]Kabloya dusen ses olculuyor[/bold]  [dim]({:.0f} sn)[/dim]", seconds));
  console().print("  kablo: [cyan]" + modes::Console::escape(cable.to_string()) + "[/cyan]");
  console().print("  [dim]VRChat aciksa bu sirada ton duyulur; bu normal.[/dim]\n");

  std::vector<std::string> base = options.command ? *options.command : app::self_command();
  platform::SpawnOptions spawn;
  const nlohmann::json devices = {{"output_device", spec_json(cfg.audio.output_device)},
                                  {"input_device", spec_json(cfg.audio.input_device)}};
  spawn.env.emplace_back(std::string(WIRE_DEVICES_ENV), devices.dump());

  auto rec_argv = base;
  rec_argv.insert(rec_argv.end(), {"_wire", "record", wire_seconds(seconds + 4.0)});
  std::string error;
  auto rec = platform::spawn_piped(rec_argv, spawn, &error);
  if (!rec) throw std::runtime_error("kaydedici baslatilamadi: " + error);

  const std::optional<double> busy = _cable_activity(cfg, 1.2);
  sleep_seconds(0.8);

  auto src_argv = base;
  src_argv.insert(src_argv.end(), {"_wire", "send", wire_seconds(seconds)});
  auto src = platform::spawn_piped(src_argv, spawn, &error);
  if (!src) {
    ::kill(rec->pid, SIGKILL);
    platform::wait_process(rec->pid);
    throw std::runtime_error("verici baslatilamadi: " + error);
  }
  const platform::Collected sent = platform::collect(*src);
  const platform::Collected recorded = platform::collect(*rec, {.limit_s = options.recorder_limit_s});
  if (recorded.killed) {
    console().print("[red]Kaydedici surec yanit vermedi.[/red]");
    return 1;
  }
  const std::string notes = decode_utf8(recorded.err);
  if (sent.code != 0 || recorded.code != 0) {
    console().print("[red]Olcum basarisiz.[/red]\n" + modes::Console::escape(trimmed(decode_utf8(sent.err))) + "\n" +
                    modes::Console::escape(trimmed(notes)));
    return 1;
  }
  const int rate = parse_rate(notes);
  if (rate == 0 || recorded.out.empty()) {
    console().print("[red]Kayit alinamadi.[/red] " + modes::Console::escape(trimmed(notes)));
    return 1;
  }
  const auto samples = decode_samples(recorded.out);
  // The tone's own ends bound the measurement: the sender starts a varying
  // while after the recorder, so no fixed cut fits every length.
  const auto r = audio::analyse(std::span<const float>(samples), rate, {.skip_s = 0, .short_edges = true});
  if (r.empty()) {
    console().print("[red]Kablodan hic sinyal gelmedi.[/red] Kablo adini kontrol et.");
    return 1;
  }
  const auto report = judge(r, busy);
  for (const auto& line : report.lines) console().print(line);
  return report.code;
}

}  // namespace zorvik::cli
