#include "zorvik/entry/entry.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "zorvik/app/identity.h"
#include "zorvik/app/instance.h"
#include "zorvik/app/logging.h"
#include "zorvik/app/paths.h"
#include "zorvik/app/startup.h"
#include "zorvik/cli/args.h"
#include "zorvik/cli/cli.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/run.h"
#include "zorvik/config/config.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::entry {

const std::vector<std::string> ENGINE_COMMANDS = {"run", "listen"};

std::string command_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      ++i;
      continue;
    }
    if (!args[i].empty() && args[i][0] == '-') continue;
    return args[i];
  }
  return "run";
}

bool is_engine_start(const std::vector<std::string>& args) {
  std::string cmd = command_of(args);
  if (std::find(ENGINE_COMMANDS.begin(), ENGINE_COMMANDS.end(), cmd) == ENGINE_COMMANDS.end()) return false;
  return std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

std::string role_of(const std::vector<std::string>& args) {
  std::string cmd = command_of(args);
  if (cmd == "prereq") return "prereq";
  if (is_engine_start(args)) return "app";
  if (cmd == "overlay") return "overlay";
  return "cli";
}

int guarded_exit_code(const std::function<int()>& run) {
  try {
    return run();
  } catch (const cli::ExitRequest& e) {
    if (e.text_status) return 1;
    return e.status.value_or(0);
  } catch (...) {
    log_current_exception(*get_logger("zorvik.app"), LogLevel::CRITICAL, "stopped on an error");
    return 1;
  }
}

bool panel_starts(const std::vector<std::string>& args) {
  const cli::Args parsed = cli::parse_args(args);
  if (app::is_frozen()) return true;
  if (parsed.no_overlay) return false;
  try {
    return config::load_config(parsed.config ? std::filesystem::path(*parsed.config) : std::filesystem::path())
        .overlay.enabled;
  } catch (...) {
    return true;  // the engine command reports the settings itself
  }
}

namespace {

prereq::Hooks prereq_hooks() {
  prereq::Hooks hooks = prereq::Hooks::system();
  // The command's lines reach the console (and the role log) like any
  // tool command's; a warning is yellow, a failure red.
  hooks.print = [](const std::string& line, prereq::Tone tone) {
    const std::string text = modes::Console::escape(line);
    switch (tone) {
      case prereq::Tone::PLAIN: cli::console().print(text); break;
      case prereq::Tone::WARNING: cli::console().print("[yellow]" + text + "[/yellow]"); break;
      case prereq::Tone::ERROR: cli::console().print("[red]" + text + "[/red]"); break;
    }
  };
  return hooks;
}

}  // namespace

std::string failure_text(const std::string& last_line) {
  std::string text = std::string(app::NAME) + " stopped because of an error.";
  if (!last_line.empty()) text += "\n\n" + last_line;
  text += "\n\nDetails are in the log:\n" + (app::log_dir() / "app.log").string();
  return text;
}

int main(const std::vector<std::string>& argv) {
  const std::vector<std::string> args = argv;
  const std::string command = command_of(args);

  // The loader probe of the start-up check: no lock, no log, no settings.
  if (!args.empty() && args.front() == prereq::LOADER_PROBE_COMMAND) {
    return prereq::loader_probe_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  if (command == "prereq") {
    app::setup_logging("prereq");
    auto at = std::find(args.begin(), args.end(), "prereq");
    std::vector<std::string> rest(at + 1, args.end());
    return prereq::cli(rest, prereq_hooks());
  }

  const bool engine = is_engine_start(args);
  if (engine && !app::acquire()) {
    if (!app::show_running()) prereq::message_box(std::string(app::NAME) + " is already running.");
    return 0;
  }

  app::setup_logging(role_of(args));
  auto log = get_logger("zorvik.app");
  log->info("{} {}: {} (program {}, data {})", app::NAME, app::VERSION, command, app::app_dir().string(),
            app::data_dir().string());

  std::optional<bool> panel;
  int code = 0;
  // A stop signal during the checks below, which may wait on a sound server
  // that does not answer, ends the start at once (cli/run.h).
  std::optional<cli::StartSignals> start_signals;
  if (engine) start_signals.emplace();
  if (engine) {
    // A command line that does not parse is reported once, here, and the
    // check is not run for it.
    code = guarded_exit_code([&] {
      panel = panel_starts(args);
      return 0;
    });
    if (panel && !prereq::check_at_start(*panel)) {
      log->info("prerequisites missing; not starting");
      return 0;
    }
  }
  if (!engine || panel) code = guarded_exit_code([&] { return cli::main(args); });
  log->info("exit {}", code);
  // A usage error too: an engine started from a launcher has no console
  // that would show the parser's lines.
  if (code != 0 && engine) {
    prereq::message_box(failure_text(app::last_console_line()), prereq::MB_ICONERROR);
  }
  return code;
}

int entry(int argc, char** argv) {
  app::apply_startup_tweaks();
  app::init_paths();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return main(args);
}

}  // namespace zorvik::entry
