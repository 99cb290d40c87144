#include "zorvik/prereq/cable.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/config/files.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/named_objects.h"
#include "zorvik/platform/pulse_host.h"
#include "zorvik/prereq/prereq.h"

namespace fs = std::filesystem;

namespace zorvik::prereq {

SoundServer server_kind(std::string_view server_name) {
  if (server_name == "pulseaudio") return SoundServer::PULSEAUDIO;
  if (server_name.find("PipeWire") != std::string_view::npos) return SoundServer::PIPEWIRE;
  return SoundServer::OTHER;
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return {};
}

fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".config";
}

fs::path persistence_file(SoundServer kind, const fs::path& home, const fs::path& config) {
  switch (kind) {
    case SoundServer::PULSEAUDIO: {
      if (home.empty()) return {};
      const fs::path legacy = home / ".pulse" / "default.pa";
      std::error_code ec;
      if (fs::exists(legacy, ec)) return legacy;
      return home / ".config" / "pulse" / "default.pa";
    }
    case SoundServer::PIPEWIRE:
      if (config.empty()) return {};
      return config / "pipewire" / "pipewire-pulse.conf.d" / "murvane-cable.conf";
    case SoundServer::OTHER: break;
  }
  return {};
}

std::string default_pa_block() {
  std::string b;
  b += DEFAULT_PA_MARK;
  b += " (the virtual cable of Murvane; delete this block to remove it)\n";
  b += ".nofail\n";
  b += "load-module " + std::string(CABLE_SINK_MODULE) + " " + std::string(CABLE_SINK_ARGS) + "\n";
  b += "load-module " + std::string(CABLE_SOURCE_MODULE) + " " + std::string(CABLE_SOURCE_ARGS) + "\n";
  b += ".fail\n";
  b += "### murvane cable: end\n";
  return b;
}

std::string default_pa_with_block(const std::optional<std::string>& existing, const fs::path& system_script) {
  std::string text;
  if (!existing) {
    // A user file replaces the system's script, so it starts with it.
    std::error_code ec;
    if (fs::exists(system_script, ec)) text = ".include " + system_script.string() + "\n\n";
  } else {
    text = *existing;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (!text.empty()) text += '\n';
  }
  return text + default_pa_block();
}

bool default_pa_loads_cable(std::string_view text) {
  const std::string wanted = "sink_name=" + std::string(CABLE_SINK);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    // '#' and ';' begin the script's comments.
    if (line.front() == '#' || line.front() == ';') continue;
    if (line.rfind("load-module", 0) != 0 || line.find(CABLE_SINK_MODULE) == std::string_view::npos) continue;
    for (std::size_t at = line.find(wanted); at != std::string_view::npos; at = line.find(wanted, at + 1)) {
      const std::size_t after = at + wanted.size();
      const bool whole = after == line.size() || line[after] == ' ' || line[after] == '\t' || line[after] == '\r';
      const bool own_word = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
      if (whole && own_word) return true;
    }
  }
  return false;
}

namespace {

// A module argument as a string of the drop-in's JSON-like syntax.
std::string spa_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string pipewire_dropin() {
  std::string t;
  t += "# The virtual cable of Murvane. Delete this file to remove it.\n";
  t += "pulse.cmd = [\n";
  t += "    { cmd = \"load-module\" args = " +
       spa_string(std::string(CABLE_SINK_MODULE) + " " + std::string(CABLE_SINK_ARGS)) +
       " flags = [ \"nofail\" ] }\n";
  t += "    { cmd = \"load-module\" args = " +
       spa_string(std::string(CABLE_SOURCE_MODULE) + " " + std::string(CABLE_SOURCE_ARGS)) +
       " flags = [ \"nofail\" ] }\n";
  t += "]\n";
  return t;
}

namespace {

// The whole file, or nullopt when it does not exist; throws when it exists
// but cannot be read.
std::optional<std::string> read_existing(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) throw fs::filesystem_error("cannot look at the file", file, ec);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  return text;
}

}  // namespace

bool make_cable_permanent(std::string_view server_name, const fs::path& home, const fs::path& config,
                          std::string* error, bool* written) {
  if (written) *written = false;
  const SoundServer kind = server_kind(server_name);
  if (kind == SoundServer::OTHER) {
    if (error) *error = "the sound server \"" + std::string(server_name) + "\" is neither PulseAudio nor PipeWire";
    return false;
  }
  const fs::path file = persistence_file(kind, home, config);
  if (file.empty()) {
    if (error) *error = "no home folder (HOME is not set)";
    return false;
  }
  try {
    const std::optional<std::string> existing = read_existing(file);
    if (kind == SoundServer::PULSEAUDIO) {
      // Judged by what the file loads, not by our marker: a block whose
      // lines were commented out loads nothing, and a line the user wrote
      // loads the cable as well as ours.
      if (existing && default_pa_loads_cable(*existing)) return true;
      config::write_file_atomic(file, default_pa_with_block(existing));
    } else {
      const std::string text = pipewire_dropin();
      if (existing && *existing == text) return true;
      config::write_file_atomic(file, text);
    }
    if (written) *written = true;
    return true;
  } catch (const fs::filesystem_error& e) {
    // In this command's words, as its other lines: the file, then the
    // system's cause.
    if (error) *error = e.path1().string() + ": " + e.code().message();
    return false;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

namespace {

// The lock that keeps installs one at a time, in the user's runtime folder,
// and how long an install waits for the one before it.
constexpr std::string_view CABLE_LOCK_NAME = "murvane.cable";
constexpr double CABLE_LOCK_WAIT_S = 60.0;

using Nodes = std::vector<platform::PulseHost::Node>;

// The description (else the name) of the first cable among the endpoints.
std::optional<std::string> first_cable(const Nodes& endpoints) {
  for (const auto& e : endpoints) {
    if (is_cable(e.description) || is_cable(e.name)) return e.description.empty() ? e.name : e.description;
  }
  return std::nullopt;
}

bool any_cable(const Nodes& endpoints) { return first_cable(endpoints).has_value(); }

bool has_named(const Nodes& endpoints, std::string_view name) {
  for (const auto& e : endpoints) {
    if (e.name == name) return true;
  }
  return false;
}

}  // namespace

CableResult install_cable(const CableOptions& options) {
  auto log = get_logger("zorvik.prereq");
  CableResult out;
  auto not_created = [&](const std::string& why) {
    log->warn("could not create the cable: {}", why);
    out.code = CABLE_FAILED;
    out.error = "Could not create the virtual cable: " + why;
    return out;
  };

  // Two installs at once would both find no cable and both load one (the
  // second as murvane_cable.2, a twin in the game's microphone list): the
  // look and the load run one install at a time for this user. Every call
  // on the server is bounded, so the holder lets go within the wait.
  std::unique_ptr<platform::NamedLock> one_at_a_time;
  std::string lock_error;
  const auto locked = platform::NamedLock::acquire_waiting(platform::runtime_dir(app::SLUG), CABLE_LOCK_NAME,
                                                           CABLE_LOCK_WAIT_S, &one_at_a_time, &lock_error);
  if (locked == platform::NamedLock::Result::TAKEN) {
    return not_created("another cable installation is still running; try again when it has finished");
  }
  if (locked == platform::NamedLock::Result::UNAVAILABLE) {
    log->warn("cable installs are not kept one at a time: {}", lock_error);
  }

  // A connection of its own, on the given server or the session's; every
  // call on it ends within a bounded time, so a server that stops answering
  // cannot hang the installer.
  std::string error;
  const auto host = platform::PulseHost::connect(options.server, &error);
  if (!host) return not_created("no sound server: " + error);
  platform::PulseHost::ServerState info;
  try {
    info = host->server_state();
  } catch (const platform::AudioHostError& e) {
    return not_created(std::string("the sound server did not list its devices: ") + e.what());
  }

  const bool our_sink = has_named(info.sinks, CABLE_SINK);
  const bool our_source = has_named(info.sources, CABLE_SOURCE);
  // Another cable serves as well as ours; half of ours (a sink whose
  // recording side was removed) is completed.
  std::optional<std::string> other;
  if (!our_sink) {
    other = first_cable(info.sinks);
    if (!other) other = first_cable(info.sources);
  }
  bool loaded = false;
  if (other) {
    out.action = CableResult::Action::OTHER;
    out.other = *other;
  } else if (our_sink && our_source) {
    out.action = CableResult::Action::PRESENT;
  } else {
    std::optional<std::uint32_t> sink_module;
    try {
      if (!our_sink) sink_module = host->load_module(std::string(CABLE_SINK_MODULE), std::string(CABLE_SINK_ARGS));
      host->load_module(std::string(CABLE_SOURCE_MODULE), std::string(CABLE_SOURCE_ARGS));
    } catch (const platform::AudioHostError& e) {
      // Half a cable would look present to the detection: take it away.
      if (sink_module) {
        try {
          host->unload_module(*sink_module);
        } catch (const platform::AudioHostError&) {
        }
      }
      return not_created(e.what());
    }
    loaded = true;
    out.action = our_sink ? CableResult::Action::COMPLETED : CableResult::Action::CREATED;
    // A server may pick a new device as its default; the cable must never
    // become the user's speakers or microphone.
    auto restore = [&](const std::function<void()>& step) {
      try {
        step();
      } catch (const platform::AudioHostError& e) {
        log->debug("the server's default stays changed: {}", e.what());
      }
    };
    restore([&] {
      const auto now = host->server_state();
      if (!info.default_sink.empty() && now.default_sink != info.default_sink) {
        restore([&] { host->set_default_sink(info.default_sink); });
      }
      if (!info.default_source.empty() && now.default_source != info.default_source) {
        restore([&] { host->set_default_source(info.default_source); });
      }
    });
    log->info("cable loaded into {}", info.name);
  }

  bool permanent = true;
  if (loaded || our_sink) {
    const fs::path home = options.home.empty() ? home_dir() : options.home;
    const fs::path config = options.config_home.empty() ? config_home() : options.config_home;
    if (make_cable_permanent(info.name, home, config, &error, &out.written)) {
      out.permanent_file = persistence_file(server_kind(info.name), home, config);
    } else {
      log->warn("could not make the cable permanent: {}", error);
      out.error = "The cable works until the sound server stops, but could not be made permanent: " + error;
      permanent = false;
    }
  }

  bool present = false;
  if (options.server) {
    try {
      const auto now = host->server_state();
      present = any_cable(now.sinks) || any_cable(now.sources);
    } catch (const platform::AudioHostError&) {
    }
  } else {
    present = has_cable();
  }
  if (!present) {
    out.action = CableResult::Action::NONE;
    return not_created("the cable does not show among the audio devices");
  }
  out.code = permanent ? CABLE_OK : CABLE_FAILED;
  return out;
}

}  // namespace zorvik::prereq
