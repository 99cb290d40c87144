// The `wiretest` command: a recorder and a sender process measure the
// cable, and the parent reads, judges and prints what they found.
#include "zorvik/cli/wiretest.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvik/app/logging.h"
#include "zorvik/app/paths.h"
#include "zorvik/audio/autoconfig.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/config/config.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"
#include "zorvik/text/text.h"

namespace zorvik::cli {

namespace {

nlohmann::json spec_json(const config::DeviceSpec& spec) {
  if (spec.is_index()) return spec.index();
  if (spec.is_name()) return spec.name();
  return nullptr;
}

// The workers' notes as text: invalid UTF-8 becomes U+FFFD, white space at
// the ends goes.
std::string notes_text(std::string_view raw) { return std::string(text::strip(text::to_valid_utf8(raw))); }

}  // namespace

bool wire_seconds_accepted(double seconds) {
  if (seconds >= WIRE_MIN_SECONDS && seconds <= WIRE_MAX_SECONDS) return true;
  const std::string markup = fmt::format("[red]--seconds {:g} ile {:g} arasinda olmali (verilen: {}).[/red]",
                                         WIRE_MIN_SECONDS, WIRE_MAX_SECONDS,
                                         modes::Console::escape(fmt::format("{:g}", seconds)));
  const std::string line = modes::Console::render(markup, ::isatty(2) == 1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  app::log_console_text(modes::Console::render(markup, false), true);
  return false;
}

int cmd_wiretest(const config::Config& cfg, double seconds, const WireTestOptions& options) {
  if (!wire_seconds_accepted(seconds)) return 2;
  const config::DeviceSpec& cable = cfg.audio.output_device;
  if (cable.is_none()) {
    console().print("[red]audio.output_device ayarli degil; olculecek kablo yok.[/red]");
    return 1;
  }
  // The command exists to prove the cable: with either end missing there is
  // nothing to measure, and a verdict on other devices would pass for one
  // on the cable.
  const CableEnds ends = cable_ends(audio::from_setting(cable));
  if (!ends.playback || !ends.recording) {
    std::string why = ends.playback ? ends.playback_name + " aygitinin kayit tarafi (kablonun obur ucu) yok"
                                    : "'" + cable.to_string() + "' adinda bir cikis aygiti yok";
    // Without the server no cable can be made either: no cable help.
    std::string server;
    if (!ends.playback) server = unreachable_sound_server();
    if (!server.empty()) why = audio::sound_server_unreachable_text(server);
    console().print("[red]Kablo olculemedi: " + modes::Console::escape(why) + ".[/red]");
    if (server.empty()) {
      console().print("\n[yellow]" + modes::Console::escape(audio::autoconfig::CABLE_HELP) + "[/yellow]");
    }
    return 1;
  }
  console().print(fmt::format("\n[bold]Kabloya dusen ses olculuyor[/bold]  [dim]({:g} sn)[/dim]", seconds));
  console().print("  kablo: [cyan]" + modes::Console::escape(cable.to_string()) + "[/cyan]");
  // The devices the workers open, by their own names: the setting is only a
  // part of one name.
  console().print("  [dim]calan uc   : " + modes::Console::escape(audio::describe(ends.playback, "output")) + "[/dim]");
  console().print("  [dim]kaydeden uc: " + modes::Console::escape(audio::describe(ends.recording, "input")) +
                  "[/dim]");
  console().print("  [dim]VRChat aciksa bu sirada ton duyulur; bu normal.[/dim]\n");

  std::vector<std::string> base = options.command ? *options.command : app::self_command();
  platform::SpawnOptions spawn;
  const nlohmann::json devices = {{"output_device", ends.playback_name},
                                  {"input_device", spec_json(cfg.audio.input_device)},
                                  {"recording_device", ends.recording_name}};
  spawn.env.emplace_back(std::string(WIRE_DEVICES_ENV), devices.dump());
  // The workers end with this process however it ends: a signal to it
  // alone (a launcher's stop, `kill PID`, a closed terminal) ends them
  // first and waits for them, and one that kills it outright reaches them
  // from the kernel.
  spawn.env.emplace_back(std::string(WIRE_PARENT_ENV), std::to_string(::getpid()));
  platform::ChildrenEndOnSignal stop;
  const auto stopped = [&] {
    get_logger("zorvik.wiretest")->info("wire test stopped by signal {}: its workers have ended", stop.signal());
    return 128 + stop.signal();
  };

  auto rec_argv = base;
  rec_argv.insert(rec_argv.end(), {"_wire", "record", wire_seconds(seconds + 4.0)});
  std::string error;
  auto rec = platform::spawn_piped(rec_argv, spawn, &error);
  if (!rec) throw std::runtime_error("kaydedici baslatilamadi: " + error);
  stop.watch(rec->pid);

  std::optional<double> busy;
  if (stop.signal() == 0) {
    busy = _cable_activity(cfg, 1.2);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  if (stop.signal() != 0) {
    (void)platform::collect(*rec);
    return stopped();
  }

  auto src_argv = base;
  src_argv.insert(src_argv.end(), {"_wire", "send", wire_seconds(seconds)});
  auto src = platform::spawn_piped(src_argv, spawn, &error);
  if (!src) {
    ::kill(rec->pid, SIGKILL);
    platform::wait_process(rec->pid);
    throw std::runtime_error("verici baslatilamadi: " + error);
  }
  stop.watch(src->pid);
  const platform::Collected sent = platform::collect(*src);
  const platform::Collected recorded = platform::collect(*rec, {.limit_s = options.recorder_limit_s});
  if (stop.signal() != 0) return stopped();
  if (recorded.killed) {
    console().print("[red]Kaydedici surec yanit vermedi.[/red]");
    return 1;
  }
  const std::string notes = notes_text(recorded.err);
  // What the workers wrote (the rate line, an error) goes to the log beside
  // their own records of blocks and glitch counters, for whoever looks into
  // a measurement that went wrong.
  get_logger("zorvik.wiretest")->info("wire test workers: sender: {} | recorder: {}", notes_text(sent.err), notes);
  if (sent.code != 0 || recorded.code != 0) {
    console().print("[red]Olcum basarisiz.[/red]\n" + modes::Console::escape(notes_text(sent.err)) + "\n" +
                    modes::Console::escape(notes));
    return 1;
  }
  const int rate = parse_rate(notes);
  if (rate == 0 || recorded.out.empty()) {
    console().print("[red]Kayit alinamadi.[/red] " + modes::Console::escape(notes));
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
