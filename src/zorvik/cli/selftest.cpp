#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/audio/autoconfig.h"
#include "zorvik/audio/capture.h"
#include "zorvik/audio/playback.h"
#include "zorvik/audio/segmenter.h"
#include "zorvik/audio/vad.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/cli/tools.h"
#include "zorvik/cli/wiretest.h"
#include "zorvik/config/env.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/prompts.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/stt/whisper.h"
#include "zorvik/text/text.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double TONE_SECONDS = 0.35;
constexpr double TONE_AMPLITUDE = 0.25 * 32767.0;
constexpr double DRAIN_LIMIT_S = 5.0;
constexpr auto DRAIN_POLL = std::chrono::milliseconds(50);
constexpr auto AFTER_DRAIN = std::chrono::milliseconds(300);
constexpr auto CHATBOX_HOLD = std::chrono::milliseconds(2500);
// The longest wait for one block or frame, so the deadline is tested even
// when the microphone delivers nothing.
constexpr double BLOCK_WAIT_S = 0.5;
constexpr double TAIL_S = 3.0;

// The tone as 16-bit little-endian samples: starts at phase 0, no fades.
std::vector<std::uint8_t> tone_pcm16(double freq, int rate) {
  const auto n = static_cast<std::size_t>(static_cast<double>(rate) * TONE_SECONDS);
  std::vector<std::uint8_t> out(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto v = static_cast<std::int16_t>(std::sin(2.0 * std::numbers::pi * freq * t) * TONE_AMPLITUDE);
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

// Stops a started component however its scope is left.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// Why the tones cannot go into the game's microphone cable, or nothing when
// both of its ends are there. Without them the speaker would fall back to
// the default output (the speakers; in VR the headset) under the cable's
// step, and the game's meter the step points at would never move.
std::string missing_cable(const config::Config& cfg) {
  const config::DeviceSpec& cable = cfg.audio.output_device;
  if (cable.is_none()) return "audio.output_device ayarli degil; tonun gidecegi kablo yok";
  const CableEnds ends = cable_ends(audio::from_setting(cable));
  if (!ends.playback) return "'" + cable.to_string() + "' adinda bir cikis aygiti yok";
  if (!ends.recording) return ends.playback_name + " aygitinin kayit tarafi (kablonun obur ucu) yok";
  return {};
}

// False, after saying why, when there is no cable to play the tones into.
bool tone_step(const config::Config& cfg) {
  const int rate = cfg.tts.output_samplerate;
  console().print("\n[bold]1/3  Sanal kabloya test tonu[/bold]");
  // Without a sound server no cable can be found or installed: the server
  // comes first, and the cable's help would send the user the wrong way.
  const std::string server = unreachable_sound_server();
  const std::string why = server.empty() ? missing_cable(cfg) : audio::sound_server_unreachable_text(server);
  if (!why.empty()) {
    console().print("[red]Test tonu calinmadi: " + modes::Console::escape(why) + ".[/red]");
    if (server.empty()) {
      console().print("\n[yellow]" + modes::Console::escape(audio::autoconfig::CABLE_HELP) + "[/yellow]");
    }
    return false;
  }
  audio::Speaker speaker(audio::from_setting(cfg.audio.output_device), rate, audio::from_setting(cfg.audio.headphones),
                         cfg.audio.monitor_gain(), cfg.audio.output_gain);
  speaker.start();
  OnExit stop{[&] {
    try {
      speaker.stop();
    } catch (const std::exception&) {
      log_current_exception(*get_logger("zorvik.cli"), LogLevel::DEBUG, "hoparlor kapanmadi");
    }
  }};
  console().print("  cikis:   [cyan]" + modes::Console::escape(speaker.description()) + "[/cyan]");
  if (speaker.monitor_description()) {
    console().print("  monitor: [cyan]" + modes::Console::escape(*speaker.monitor_description()) + "[/cyan]");
    console().print("  [dim]Tonu kendi kulakliginda da kisik duymalisin.[/dim]");
  }
  console().print("  [dim]VRChat aciksa mikrofon seviye gostergesinin oynamasi lazim.[/dim]");
  // The streams' underflows while the tones play: silence the server played
  // in their place, which whoever hears a broken tone can tell from a fault
  // on the cable.
  audio::Sink* const monitor = speaker.monitor_sink();
  const std::int64_t main_before = speaker.main_sink().underflows();
  const std::int64_t monitor_before = monitor ? monitor->underflows() : 0;
  for (const double f : {440.0, 660.0, 880.0}) speaker.write_pcm16(tone_pcm16(f, rate));
  const auto deadline = Clock::now() + std::chrono::duration<double>(DRAIN_LIMIT_S);
  while (speaker.is_draining() && Clock::now() < deadline) std::this_thread::sleep_for(DRAIN_POLL);
  std::this_thread::sleep_for(AFTER_DRAIN);
  std::string report = "test tone streams: " + speaker.description() +
                       ": stream_underflows=" + std::to_string(speaker.main_sink().underflows() - main_before);
  if (monitor) {
    report += " | " + monitor->description() +
              ": stream_underflows=" + std::to_string(monitor->underflows() - monitor_before);
  }
  get_logger("zorvik.cli")->info(report);
  return true;
}

void chatbox_step(const config::Config& cfg) {
  console().print("\n[bold]2/3  VRChat chatbox (OSC)[/bold]");
  vrchat::OscOptions options;
  options.enabled = cfg.vrchat.osc_enabled;
  vrchat::VrchatOsc osc(cfg.vrchat.osc_host, cfg.vrchat.osc_port, options);
  osc.enter();
  OnExit leave{[&] { osc.exit(); }};
  const std::string text = std::string(app::NAME) + " test";
  osc.set_chatbox(text);
  console().print("  [dim]" + modes::Console::escape(cfg.vrchat.osc_host) + ":" + std::to_string(cfg.vrchat.osc_port) +
                  " adresine gonderildi. Oyunda chatbox'ta '" + modes::Console::escape(text) + "' gorunmeli.[/dim]");
  std::this_thread::sleep_for(CHATBOX_HOLD);
}

}  // namespace

int selftest_local(const config::Config& cfg, double seconds, const ToolHooks& hooks) {
  console().print("\n[bold]3/3  Mikrofon + Whisper[/bold]  [dim](" + fmt::format("{:g}", seconds) + " sn)[/dim]");
  const std::filesystem::path model = hooks.vad_model.empty() ? cfg.vad_model_path() : hooks.vad_model;
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) {
    if (hooks.setup(cfg) != 0) return 1;
  }
  const stt::SttOptions options = stt_options(cfg);
  hooks.local_stt.import(options);
  console().print("  [dim]Whisper yukleniyor...[/dim]");
  std::unique_ptr<stt::Transcriber> stt = hooks.local_stt.build(options);
  stt->warmup();
  auto vad = std::make_shared<audio::SileroVad>(model, cfg.vad.threshold);
  audio::UtteranceSegmenter segmenter(vad, cfg.vad.min_speech_ms, cfg.vad.min_silence_ms, cfg.vad.max_utterance_ms,
                                      cfg.vad.pre_roll_ms);
  int heard = 0;
  {
    audio::MicCapture mic(audio::from_setting(cfg.audio.input_device));
    mic.start();
    OnExit stop{[&] { mic.stop(); }};
    console().print("  giris: [cyan]" + modes::Console::escape(mic.description()) + "[/cyan]");
    console().print("  [bold][green]>>> Simdi konus <<<[/green][/bold]");
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (;;) {
      bool timed_out = false;
      std::optional<audio::Frame> frame = mic.next_frame(
          audio::FRAME_SAMPLES,
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BLOCK_WAIT_S)),
          timed_out);
      if (!frame && !timed_out) break;
      if (frame) {
        if (auto utterance = segmenter.push(std::move(*frame))) {
          const auto t0 = Clock::now();
          const std::optional<std::string> result = stt->transcribe(utterance->audio);
          const double latency = std::chrono::duration<double>(Clock::now() - t0).count();
          if (result) {
            ++heard;
            console().print("  [green]duydum[/green] [dim](" + modes::Console::escape(stt->language()) + ", " +
                            fmt::format("{:.1f}", utterance->duration_s) + "s ses, " +
                            fmt::format("{:.2f}", latency) + "s stt)[/dim]  " + modes::Console::escape(*result));
          }
        }
      }
      if (Clock::now() > deadline) break;
    }
  }
  console().print("");
  if (heard > 0) {
    console().print("[green]Ses yolu calisiyor.[/green] " + std::to_string(heard) + " cumle yakalandi.\n");
    return 0;
  }
  console().print(
      "[yellow]Hic cumle yakalanmadi.[/yellow] Mikrofon dogru mu, vad.threshold cok mu yuksek diye bak.\n");
  return 1;
}

namespace {

// --- The live step ------------------------------------------------------------

// The upload blocks on their way from the capture thread to the session:
// filled by calls the thread posts to the loop, emptied by the session flow.
// Shared, so a post that runs after the flow has ended finds it alive.
struct BlockFeed {
  std::deque<std::string> blocks;
  loop::Event ready;

  void put(std::string block) {
    blocks.push_back(std::move(block));
    ready.set();
  }
  // The next block, or none after `seconds` without one.
  loop::Task<std::optional<std::string>> next(double seconds) {
    if (blocks.empty()) {
      ready.clear();
      const bool woke = co_await ready.wait_for(seconds);
      (void)woke;
    }
    if (blocks.empty()) co_return std::nullopt;
    std::string block = std::move(blocks.front());
    blocks.pop_front();
    co_return block;
  }
};

struct LiveRun {
  const config::Config& cfg;
  double seconds;
  const ToolHooks& hooks;
  std::string target;
  std::vector<std::string> heard;
  std::vector<std::string> translated;
};

// The capture, the speaker and the capture thread of one run. Leaving it,
// on any path, stops the speaker, stops the capture (which ends the
// thread's block sequence) and joins the thread, so nothing the thread
// uses dies before it.
class LiveDevices {
 public:
  LiveDevices(const config::Config& cfg, const loop::LoopHandle& loop, std::shared_ptr<BlockFeed> feed)
      : mic_(audio::from_setting(cfg.audio.input_device)) {
    mic_.start();
    try {
      speaker_ = std::make_unique<audio::Speaker>(audio::from_setting(cfg.audio.output_device), gemini::OUTPUT_RATE,
                                                  audio::from_setting(cfg.audio.headphones), cfg.audio.monitor_gain(),
                                                  cfg.audio.output_gain);
      speaker_->start();
    } catch (...) {
      mic_.stop();
      throw;
    }
    try {
      reader_ = start_named_thread("zorvik-selftest", [this, loop, feed] { read(loop, feed); });
    } catch (...) {
      speaker_->stop();
      mic_.stop();
      throw;
    }
  }
  ~LiveDevices() { close(); }
  // Stops the speaker and the capture and joins the thread; once. Both
  // stops may wait for the sound server: the run calls it off the loop.
  void close() {
    if (!reader_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    try {
      speaker_->stop();
    } catch (const std::exception&) {
      log_current_exception(*get_logger("zorvik.cli"), LogLevel::DEBUG, "hoparlor kapanmadi");
    }
    mic_.stop();
    reader_.join();
  }
  LiveDevices(const LiveDevices&) = delete;
  LiveDevices& operator=(const LiveDevices&) = delete;

  audio::MicCapture& mic() { return mic_; }
  audio::Speaker& speaker() { return *speaker_; }
  void stop() { stop_.store(true, std::memory_order_release); }

 private:
  void read(const loop::LoopHandle& loop, const std::shared_ptr<BlockFeed>& feed) {
    std::string pcm;
    while (auto block = mic_.next_frame(static_cast<std::size_t>(gemini::CHUNK_SAMPLES))) {
      if (stop_.load(std::memory_order_acquire)) return;
      to_pcm16le(*block, pcm);
      // A closed loop refuses the post; the block is then dropped.
      (void)loop.post([feed, b = std::move(pcm)]() mutable { feed->put(std::move(b)); });
      pcm = std::string();
    }
  }

  audio::MicCapture mic_;
  std::unique_ptr<audio::Speaker> speaker_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

loop::Task<void> listen_and_send(LiveRun& run, gemini::LiveTranslateSession& session, BlockFeed& feed) {
  console().print("  [bold][green]>>> Simdi konus <<<[/green][/bold]");
  const double deadline = loop::monotonic() + run.seconds;
  while (loop::monotonic() < deadline) {
    std::optional<std::string> chunk = co_await feed.next(BLOCK_WAIT_S);
    if (!chunk) continue;
    co_await session.send_audio(std::move(*chunk));
  }
  // The translation of the last words still arrives, plays and is written.
  co_await loop::sleep(TAIL_S);
}

loop::Task<void> session_run(LiveRun& run) {
  const config::Config& cfg = run.cfg;
  std::shared_ptr<gemini::LiveClient> client = run.hooks.live_client(cfg.gemini_api_key.value_or(""));
  auto feed = std::make_shared<BlockFeed>();
  LiveDevices devices(cfg, loop::Loop::current()->handle(), feed);
  console().print("  giris: [cyan]" + modes::Console::escape(devices.mic().description()) + "[/cyan]");

  gemini::LiveCallbacks callbacks;
  audio::Speaker& speaker = devices.speaker();
  callbacks.on_audio = [&speaker](std::string_view pcm) {
    speaker.write_pcm16(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
  };
  callbacks.on_heard = [&run](std::string_view text) { run.heard.emplace_back(text); };
  callbacks.on_translated = [&run](std::string_view text) { run.translated.emplace_back(text); };
  callbacks.on_turn_end = [] {};

  gemini::TranslateOptions options;
  options.echo_target_language = cfg.gemini.echo_target_language;
  const std::string source = cfg.translator.source_language.value_or("");
  if (!source.empty()) options.source_language = llm::bcp47(source);
  options.system_instruction = llm::live_translate_style(cfg.gemini.expressive, cfg.gemini.style_instruction);
  options.voice_name = cfg.gemini.voice_name;
  options.model = cfg.gemini.model;
  gemini::LiveTranslateSession session(client, run.target, std::move(callbacks), std::move(options));
  co_await session.enter();
  std::exception_ptr failure;
  try {
    co_await listen_and_send(run, session, *feed);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await session.exit();
  devices.stop();
  // The job borrows the devices: the frame that holds them waits for it.
  std::function<void()> close_devices = [&devices] { devices.close(); };
  loop::Task<bool> closing = modes::close_off_loop("zorvik-dev-close", std::move(close_devices));
  (void)co_await std::move(closing);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void to_pcm16le(std::span<const float> samples, std::string& out) {
  out.resize(samples.size() * 2);
  char* p = out.data();
  for (const float s : samples) {
    const double v = std::clamp(static_cast<double>(s) * 32767.0, -32768.0, 32767.0);
    // A NaN sample becomes silence rather than an undefined conversion.
    const auto u = static_cast<std::uint16_t>(std::isnan(v) ? 0 : static_cast<std::int16_t>(v));
    *p++ = static_cast<char>(u & 0xff);
    *p++ = static_cast<char>(u >> 8);
  }
}

int selftest_live(const config::Config& cfg, double seconds, const ToolHooks& hooks) {
  LiveRun run{cfg, seconds, hooks, {}, {}, {}};
  try {
    run.target = llm::normalize(cfg.translator.target_language);
  } catch (const std::exception& e) {
    console().print("[red]" + modes::Console::escape(e.what()) + "[/red]");
    return 1;
  }
  console().print("\n[bold]3/3  Gemini canli ceviri[/bold]  [dim](" + fmt::format("{:g}", seconds) +
                  " sn, hedef: " + modes::Console::escape(llm::display(run.target)) + ")[/dim]");
  if (config::key_missing(cfg.gemini_api_key)) {
    // The relay needs a signed-in account and the panel's page to sign in:
    // the self-test talks to the live service with the user's own key only.
    console().print("\n[red]Gemini oturumu acilamadi: GEMINI_API_KEY is not set. The self-test's live step uses "
                    "your own key whatever relay.enabled says: add GEMINI_API_KEY=... to " +
                    modes::Console::escape(config::env_path().string()) +
                    " (get one at aistudio.google.com/apikey).[/red]\n");
    return 1;
  }
  bool failed = false;
  std::string why;
  {
    loop::Loop loop;
    try {
      loop.run(session_run(run));
    } catch (...) {
      failed = true;
      why = current_exception_message();
      log_current_exception(*get_logger("zorvik.cli"), LogLevel::WARNING, "live self-test failed");
    }
    loop.close();
  }
  if (failed) {
    console().print("\n[red]Gemini oturumu acilamadi: " + modes::Console::escape(why) + "[/red]\n");
    return 1;
  }
  console().print("");
  std::string src, dst;
  for (const auto& piece : run.heard) src += piece;
  for (const auto& piece : run.translated) dst += piece;
  src = std::string(text::strip(src));
  dst = std::string(text::strip(dst));
  if (!src.empty() || !dst.empty()) {
    console().print("  [dim]>[/dim] " + modes::Console::escape(src));
    console().print("  [green]<[/green] " + modes::Console::escape(dst));
    console().print("\n[green]Her sey calisiyor.[/green]  murvane run\n");
    return 0;
  }
  console().print("[yellow]Hic konusma yakalanmadi.[/yellow] Mikrofon dogru mu diye bak (`murvane devices`).\n");
  return 1;
}

int cmd_selftest(const config::Config& cfg, double seconds, const ToolHooks& hooks) {
  // As the wire test does: a self-test that went on without the cable would
  // end on a verdict for a path that is not there.
  if (!tone_step(cfg)) return 1;
  chatbox_step(cfg);
  if (cfg.translator.backend == "gemini_live") return selftest_live(cfg, seconds, hooks);
  return selftest_local(cfg, seconds, hooks);
}

ToolHooks ToolHooks::program() {
  ToolHooks hooks;
  hooks.setup = [](const config::Config& cfg) { return cmd_setup(cfg); };
  hooks.local_stt = stt::whisper_module();
  hooks.live_client = [](const std::string& key) { return gemini::build_client(key); };
  return hooks;
}

stt::SttOptions stt_options(const config::Config& cfg) {
  stt::SttOptions o;
  o.model = cfg.stt.model;
  o.device = cfg.stt.device;
  o.compute_type = cfg.stt.compute_type;
  o.source_language = cfg.stt.source_language;
  o.beam_size = cfg.stt.beam_size;
  return o;
}

}  // namespace zorvik::cli
