/*
 * Runs the `voices` command, which clones, adds, selects, searches or lists voices through a
 * VoiceLibrary made by a hook. Control goes from cmd_voices, which owns the event loop, to body,
 * which brackets the work with enter and leave, and on to steps, which carries out one action.
 * Actions that choose a voice store its id and name in the local settings once the library call
 * has returned. A library failure travels back up as an exception and becomes a red line and exit
 * code 1.
 */
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/cli/console.h"
#include "zorvik/cli/tools.h"
#include "zorvik/modes/common.h"
#include "zorvik/app/registry.h"

namespace zorvik::cli {
namespace {

// An empty value counts as not given, so `--use ""` falls through to the later actions.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Id and name are written in one update so that the stored name belongs to the stored id. The null
// json turns into nested objects at the first operator[].
void save_choice(const std::string& id, const std::string& name) {
  nlohmann::json updates;
  updates["voice"]["voice_id"] = id;
  updates["voice"]["voice_name"] = name;
  config::save_local(updates);
}

// Search results show the owner id before the voice id, the order in which --add takes them; the
// account's own voices show just the id that --use takes.
void table(const std::vector<VoiceInfo>& rows, bool library) {
  if (rows.empty()) {
    console().print("[dim]  (bos)[/dim]");
    return;
  }
  for (const VoiceInfo& v : rows) {
    std::string labels;
    for (const std::string* part : {&v.gender, &v.age, &v.language, &v.category}) {
      // Empty parts are skipped so that no separator dangles: "female", "" and "en" give "female |
      // en".
      if (part->empty()) continue;
      if (!labels.empty()) labels += " | ";
      labels += *part;
    }
    const std::string marker = v.free_allowed ? "" : "  [yellow](ucretli plan)[/yellow]";
    console().print("  [bold]" + modes::Console::escape(v.name) + "[/bold]  [dim]" + modes::Console::escape(labels) + "[/dim]" + marker);
    const std::string ident = library ? v.owner_id + " " + v.voice_id : v.voice_id;
    console().print("      [dim]" + modes::Console::escape(ident) + "[/dim]");
  }
}

// The first action that applies wins, in the order clone, add, use, search, list: with both
// --clone and --use, the latter is ignored. Returns the exit code; library errors pass through to
// body.
loop::Task<int> steps(const config::Config& cfg, const Args& args, VoiceLibrary& lib) {
  if (args.clone && !args.clone->empty()) {
    if (!given(args.name)) {
      console().print("[red]--clone icin --name gerekli[/red]");
      co_return 1;
    }
    std::vector<std::filesystem::path> paths;
    // Collects every missing recording before anything is sent, so one run names them all.
    std::string missing;
    for (const std::string& value : *args.clone) {
      paths.emplace_back(value);
      std::error_code ec;
      // The error_code overload does not throw; a path that cannot be examined counts as missing.
      if (!std::filesystem::exists(paths.back(), ec)) {
        if (!missing.empty()) missing += ", ";
        missing += paths.back().string();
      }
    }
    if (!missing.empty()) {
      console().print("[red]kayit bulunamadi: " + modes::Console::escape(missing) + "[/red]");
      co_return 1;
    }
    const std::string id = co_await lib.clone(*args.name, std::move(paths));
    save_choice(id, *args.name);
    console().print("[green]klon olustu ve secildi:[/green] " + modes::Console::escape(*args.name) + "  [dim]" + modes::Console::escape(id) + "[/dim]");
    co_return 0;
  }
  if (args.add) {
    const std::string& owner = args.add->first;
    const std::string& voice = args.add->second;
    const std::string name = given(args.name) ? *args.name : voice;
    // The library returns the id to select, and that one is saved rather than the id given on the
    // command line.
    const std::string id = co_await lib.add(owner, voice, name);
    save_choice(id, name);
    console().print("[green]eklendi ve secildi:[/green] " + modes::Console::escape(name) + "  [dim]" + modes::Console::escape(id) + "[/dim]");
    co_return 0;
  }
  if (given(args.use)) {
    const std::string& id = *args.use;
    const std::vector<VoiceInfo> voices = co_await lib.list();
    // Points into `voices`, which must outlive its use below.
    const VoiceInfo* match = nullptr;
    for (const VoiceInfo& v : voices) {
      if (v.voice_id == id) {
        match = &v;
        break;
      }
    }
    // The name falls back from --name to the listed voice's name to the id itself. An id missing
    // from the account draws a warning but is still saved.
    const std::string name = given(args.name) ? *args.name : match ? match->name : id;
    if (!match) console().print("[yellow]bu kimlik hesabindaki seslerde yok; yine de yaziliyor[/yellow]");
    save_choice(id, name);
    console().print("[green]secildi:[/green] " + modes::Console::escape(name) + "  [dim]" + modes::Console::escape(id) + "[/dim]");
    co_return 0;
  }
  const control::Plan plan = co_await lib.plan();
  console().print("\n[bold]plan[/bold] " + modes::Console::escape(plan.tier.empty() ? "?" : plan.tier) + " - " +
                  std::to_string(plan.chars_used) + "/" + std::to_string(plan.chars_limit) + " karakter (~" +
                  fmt::format("{:.0f}", plan.minutes_left) + " dk donusum kaldi)");
  if (!plan.library_ok) {
    console().print(
        "[dim]  ucretsiz plan: yalnizca hazir (premade) sesler API'den calisir; kutuphane sesleri ve klon Starter "
        "ister.[/dim]");
  }
  if (given(args.search)) {
    console().print("\n[bold]kutuphane: " + modes::Console::escape(*args.search) + "[/bold]");
    const std::vector<VoiceInfo> found = co_await lib.search(*args.search);
    table(found, true);
    console().print("\n[dim]eklemek icin: murvane voices --add OWNER_ID VOICE_ID --name \"Ad\"[/dim]");
    co_return 0;
  }
  console().print("\n[bold]hesabindaki sesler[/bold]");
  const std::vector<VoiceInfo> mine = co_await lib.list();
  table(mine, false);
  // The stored name is preferred to the id, since it is what the user recognises.
  const std::string chosen = !cfg.voice.voice_name.empty()           ? cfg.voice.voice_name
                             : given(cfg.voice.voice_id)             ? *cfg.voice.voice_id
                                                                     : std::string("yok");
  console().print("\n[dim]secili: " + modes::Console::escape(chosen) +
                  "   secmek icin: murvane voices --use VOICE_ID   |   aramak icin: murvane voices --search "
                  "anime[/dim]");
  co_return 0;
}

// Every outcome of steps must reach leave, but co_await is not allowed inside a catch handler. So
// the exception is kept, leave is awaited with it, and only then is it rethrown. If enter itself
// throws, leave is not called.
loop::Task<int> body(const config::Config& cfg, const Args& args, const ToolHooks& hooks) {
  std::unique_ptr<VoiceLibrary> lib = hooks.voice_library(cfg.elevenlabs_api_key.value_or(""));
  co_await lib->enter();
  std::exception_ptr failure;
  int result = 1;
  try {
    result = co_await steps(cfg, args, *lib);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await lib->leave(failure);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

// Only VoiceLibraryError is turned into a message here, its text being meant for the user; other
// exceptions go on to the caller.
int cmd_voices(const config::Config& cfg, const Args& args, const ToolHooks& hooks) {
  // The library client lies outside this program; without it the command
  // ends on that error, which the entry reports.
  if (!hooks.voice_library) throw app::ModuleUnavailable(std::string(app::CLONED_VOICES_MODULE));
  loop::Loop loop;
  try {
    return loop.run(body(cfg, args, hooks));
  } catch (const VoiceLibraryError& e) {
    console().print("[red]" + modes::Console::escape(e.what()) + "[/red]");
    return 1;
  }
}

}  // namespace zorvik::cli
