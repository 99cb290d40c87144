#include "zorvik/cli/cli.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "zorvik/app/paths.h"
#include "zorvik/audio/autoconfig.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/realtime.h"
#include "zorvik/cli/args.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/run.h"
#include "zorvik/cli/setup.h"
#include "zorvik/cli/tools.h"
#include "zorvik/cli/wiretest.h"
#include "zorvik/config/config.h"
#include "zorvik/config/files.h"
#include "zorvik/modes/common.h"
#include "zorvik/overlay/run.h"
#include "zorvik/platform/log.h"

namespace zorvik::cli {
namespace {

void setup_run_logging(bool verbose) {
  // The role log set up by the entry stays the one output. A verbose run
  // asks for the program's own debug records, so the package logger goes
  // down with the root (the root alone would leave it at INFO).
  set_log_level("", verbose ? LogLevel::DEBUG : LogLevel::WARNING);
  if (verbose) set_log_level("zorvik", LogLevel::DEBUG);
}

int not_built(const std::string& command) {
  console().print("[red]" + command + ": not built yet[/red]");
  return 1;
}

// Fills the audio devices the settings leave unset or name absent, prints
// what it chose and, when no virtual cable is installed and `cable_help`,
// how to get one. With no sound server to answer, no cable can be found nor
// made: the server is named instead (when `name_server`; the check and the
// wire test name it in lines of their own), never the cable help; for a
// `start` (run, listen) the line says how long the slots wait for it. A
// failure is only logged: the command runs on the settings as loaded.
// Returns why the server did not answer, when it was asked for that (no
// cable found); "" otherwise.
std::string autoconfigure_audio(config::Config& cfg, bool cable_help, bool name_server, bool start) {
  audio::autoconfig::ApplyResult result;
  try {
    result = audio::autoconfig::apply(cfg, true);
  } catch (const std::exception&) {
    log_current_exception(*get_logger("zorvik.cli"), LogLevel::DEBUG, "otomatik ses ayari basarisiz");
    return {};
  }
  for (const auto& note : result.notes) console().print("[dim]ses yolu: " + modes::Console::escape(note) + "[/dim]");
  if (result.cable || !(cable_help || name_server)) return {};
  const std::string server = audio::unreachable_sound_server();
  if (!server.empty()) {
    if (name_server && start) {
      // A start waits for the server itself: a server held up for a while
      // brings the slots up once it answers.
      console().print("[yellow]" + modes::Console::escape(audio::sound_server_unreachable_text(server)) +
                      "; ses aygitlari acilirken sunucunun yaniti en cok " +
                      std::to_string(static_cast<int>(modes::SERVER_ANSWER_WAIT_S)) +
                      " sn bekleniyor. Yanit gelmezse ses sunucusunu yeniden baslat (systemctl --user restart "
                      "pulseaudio, ya da pipewire-pulse).[/yellow]");
    } else if (name_server) {
      console().print("[yellow]" + modes::Console::escape(audio::sound_server_unreachable_text(server)) +
                      "; ses aygitlari bulunamiyor. Ses sunucusunu baslat ya da yeniden baslat (systemctl --user "
                      "restart pulseaudio, ya da pipewire-pulse), sonra bu programi yeniden ac.[/yellow]");
    }
  } else if (cable_help) {
    console().print("\n[yellow]" + modes::Console::escape(audio::autoconfig::CABLE_HELP) + "[/yellow]");
  }
  return server;
}

int cmd_overlay(config::Config& cfg) {
  return overlay::run_overlay(cfg, [](const std::string& why) {
    console().print("[red]" + modes::Console::escape(why) + "[/red]");
  });
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  audio::tune_process();
  Args args = parse_args(argv);
  setup_run_logging(args.verbose);
  get_logger("zorvik.cli")->debug("command {}", args.command.value_or("run"));
  // A length the wire test refuses is a usage error: told before the
  // settings and the audio set-up print anything. The self-test listens
  // within the same bounds: below them it hears nothing, above them a typo
  // holds the microphone (and, live, the user's key) for hours.
  if ((args.command == "wiretest" || args.command == "selftest") && !wire_seconds_accepted(args.seconds)) return 2;
  // A save cut short by a kill leaves its temporary file in the data folder
  // for good; its writer is gone, so nobody else removes it.
  if (const std::size_t n = config::remove_stale_temporaries(app::data_dir())) {
    get_logger("zorvik.cli")->info("removed {} temporary file(s) of interrupted saves", n);
  }

  // A missing base file is no error, but one named on the command line is
  // most likely a slip of the keyboard: the command says so, and reads the
  // settings without it.
  if (args.config && !args.config->empty()) {
    std::error_code ec;
    const std::filesystem::path named(*args.config);
    if (std::filesystem::status(named, ec).type() == std::filesystem::file_type::not_found) {
      const std::filesystem::path whole = std::filesystem::absolute(named, ec);
      console().print("[yellow]--config ile verilen ayar dosyasi yok: " +
                      modes::Console::escape((ec ? named : whole).string()) + "; ayarlar onsuz okunuyor.[/yellow]");
    }
  }

  config::Config cfg;
  try {
    cfg = config::load_config(args.config ? std::filesystem::path(*args.config) : std::filesystem::path());
  } catch (const std::exception& e) {
    console().print(std::string("[red]config.yaml okunamadi: ") + e.what() + "[/red]");
    return 1;
  }

  const std::string command = args.command.value_or("run");
  // (The entry has made the start's signal handlers before its checks; one
  // made here covers a start that came in by another way.)
  std::optional<StartSignals> start_signals;
  if (command == "run" || command == "listen") start_signals.emplace();
  std::string sound_server;
  if (command == "run" || command == "listen" || command == "check" || command == "selftest" ||
      command == "wiretest") {
    // The wire test and the self-test refuse without a cable and give the
    // help themselves; the wire test and the check name a missing sound
    // server in their own lines.
    sound_server = autoconfigure_audio(cfg, command != "wiretest" && command != "selftest",
                                       command != "wiretest" && command != "check",
                                       command == "run" || command == "listen");
  }

  if (command == "run" || command == "listen") {
    RunOptions o;
    if (command == "run") {
      o.speak = args.speak;
      o.listen = args.listen;
    } else {
      if (args.gate) cfg.listener.wake_gate = *args.gate;
      o.speak = "off";
      o.listen = args.behavior ? *args.behavior : cfg.listener.behavior;
    }
    if (args.no_overlay) o.overlay = false;
    o.config_path = args.config;
    o.sound_server = sound_server;
    return cmd_run(cfg, o);
  }
  if (command == "overlay") return cmd_overlay(cfg);
  // A tool command's error would otherwise reach only the log: the console
  // gets one red line with it, and the entry still ends the process on it.
  try {
    if (command == "setup") return cmd_setup(cfg);
    if (command == "devices") return cmd_devices(cfg);
    if (command == "loopbacks") return cmd_loopbacks(cfg);
    if (command == "wiretest") return cmd_wiretest(cfg, args.seconds);
    if (command == "check") return cmd_check(cfg);
    if (command == "selftest") return cmd_selftest(cfg, args.seconds);
    if (command == "voices") return cmd_voices(cfg, args);
  } catch (const std::exception& e) {
    console().print("[red]" + modes::Console::escape(e.what()) + "[/red]");
    throw;
  }
  // The worker reports its own errors on stderr (its stdout is the samples).
  if (command == "_wire") return cmd_wire_worker(cfg, args.role, args.rest);
  return not_built(command);
}

}  // namespace zorvik::cli
