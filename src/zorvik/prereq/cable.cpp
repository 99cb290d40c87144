#include "zorvik/prereq/cable.h"

#include <pulse/pulseaudio.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "zorvik/config/files.h"
#include "zorvik/platform/log.h"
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
                          std::string* error) {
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
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

namespace {

struct Endpoint {
  std::string name;
  std::string description;
};

// One blocking conversation with the sound server on a main loop of its
// own. Every wait ends at the latest when its deadline passes, so a server
// that stops answering cannot hang the installer.
class PulseSession {
 public:
  PulseSession() : loop_(pa_mainloop_new()) {}
  ~PulseSession() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  bool connect(const std::optional<std::string>& server, std::string* error) {
    if (!loop_) return fail(error, "cannot start the libpulse main loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Murvane cable set-up");
    if (!context_) return fail(error, "cannot make a libpulse context");
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(error, pa_strerror(pa_context_errno(context_)));
    }
    const bool ready = wait_until([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return fail(error, ready ? pa_strerror(pa_context_errno(context_)) : "the server did not answer");
    }
    return true;
  }

  struct ServerInfo {
    std::string name;
    std::string default_sink;
    std::string default_source;
  };

  std::optional<ServerInfo> server_info() {
    ServerInfo info;
    auto cb = [](pa_context*, const pa_server_info* i, void* u) {
      auto* out = static_cast<ServerInfo*>(u);
      if (!i) return;
      out->name = i->server_name ? i->server_name : "";
      out->default_sink = i->default_sink_name ? i->default_sink_name : "";
      out->default_source = i->default_source_name ? i->default_source_name : "";
    };
    if (!run(pa_context_get_server_info(context_, cb, &info))) return std::nullopt;
    return info;
  }

  std::optional<std::vector<Endpoint>> sinks() {
    std::vector<Endpoint> out;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
      if (eol || !i) return;
      static_cast<std::vector<Endpoint>*>(u)->push_back(
          {i->name ? i->name : "", i->description ? i->description : ""});
    };
    if (!run(pa_context_get_sink_info_list(context_, cb, &out))) return std::nullopt;
    return out;
  }

  std::optional<std::vector<Endpoint>> sources() {
    std::vector<Endpoint> out;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      if (eol || !i) return;
      static_cast<std::vector<Endpoint>*>(u)->push_back(
          {i->name ? i->name : "", i->description ? i->description : ""});
    };
    if (!run(pa_context_get_source_info_list(context_, cb, &out))) return std::nullopt;
    return out;
  }

  // The new module's index, or nullopt with `error` set.
  std::optional<std::uint32_t> load_module(std::string_view name, std::string_view args, std::string* error) {
    std::uint32_t index = PA_INVALID_INDEX;
    auto cb = [](pa_context*, std::uint32_t idx, void* u) { *static_cast<std::uint32_t*>(u) = idx; };
    const std::string n(name), a(args);
    const bool answered = run(pa_context_load_module(context_, n.c_str(), a.c_str(), cb, &index));
    if (!answered || index == PA_INVALID_INDEX) {
      fail(error, "loading " + n + " failed: " + last_error());
      return std::nullopt;
    }
    return index;
  }

  bool unload_module(std::uint32_t index) {
    int ok = 0;
    auto cb = [](pa_context*, int success, void* u) { *static_cast<int*>(u) = success; };
    return run(pa_context_unload_module(context_, index, cb, &ok)) && ok;
  }

  bool set_default_sink(const std::string& name) {
    int ok = 0;
    auto cb = [](pa_context*, int success, void* u) { *static_cast<int*>(u) = success; };
    return run(pa_context_set_default_sink(context_, name.c_str(), cb, &ok)) && ok;
  }

  bool set_default_source(const std::string& name) {
    int ok = 0;
    auto cb = [](pa_context*, int success, void* u) { *static_cast<int*>(u) = success; };
    return run(pa_context_set_default_source(context_, name.c_str(), cb, &ok)) && ok;
  }

  std::string last_error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no connection";
  }

 private:
  static bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }

  // Runs an operation to its end; false when it could not be sent, the
  // connection broke, or the server kept silent past the deadline.
  bool run(pa_operation* op) {
    if (!op) return false;
    const bool done = wait_until([this, op] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    const bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done && finished;
  }

  bool wait_until(const std::function<bool()>& done) {
    bool expired = false;
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), WAIT_US);
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) { *static_cast<bool*>(u) = true; },
        &expired);
    while (!done() && !expired) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    api->time_free(timer);
    return done();
  }

  static constexpr pa_usec_t WAIT_US = 10 * PA_USEC_PER_SEC;

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

bool any_cable(const std::vector<Endpoint>& endpoints) {
  for (const auto& e : endpoints) {
    if (is_cable(e.description) || is_cable(e.name)) return true;
  }
  return false;
}

bool has_named(const std::vector<Endpoint>& endpoints, std::string_view name) {
  for (const auto& e : endpoints) {
    if (e.name == name) return true;
  }
  return false;
}

}  // namespace

int install_cable(const CableOptions& options) {
  auto log = get_logger("zorvik.prereq");
  auto not_created = [&](const std::string& why) {
    log->warn("could not create the cable: {}", why);
    return CABLE_FAILED;
  };

  PulseSession session;
  std::string error;
  if (!session.connect(options.server, &error)) return not_created("no sound server: " + error);
  const auto info = session.server_info();
  auto sinks = session.sinks();
  auto sources = session.sources();
  if (!info || !sinks || !sources) return not_created("the sound server did not list its devices: " + session.last_error());

  const bool our_sink = has_named(*sinks, CABLE_SINK);
  const bool our_source = has_named(*sources, CABLE_SOURCE);
  // Another cable serves as well as ours; half of ours (a sink whose
  // recording side was removed) is completed.
  const bool other = !our_sink && (any_cable(*sinks) || any_cable(*sources));
  bool loaded = false;
  if (!other && !(our_sink && our_source)) {
    std::optional<std::uint32_t> sink_module;
    if (!our_sink) {
      sink_module = session.load_module(CABLE_SINK_MODULE, CABLE_SINK_ARGS, &error);
      if (!sink_module) return not_created(error);
    }
    const auto source_module = session.load_module(CABLE_SOURCE_MODULE, CABLE_SOURCE_ARGS, &error);
    if (!source_module) {
      // Half a cable would look present to the detection: take it away.
      if (sink_module) session.unload_module(*sink_module);
      return not_created(error);
    }
    loaded = true;
    // A server may pick a new device as its default; the cable must never
    // become the user's speakers or microphone.
    if (const auto now = session.server_info()) {
      if (!info->default_sink.empty() && now->default_sink != info->default_sink) {
        session.set_default_sink(info->default_sink);
      }
      if (!info->default_source.empty() && now->default_source != info->default_source) {
        session.set_default_source(info->default_source);
      }
    }
    log->info("cable loaded into {}", info->name);
  }

  bool permanent = true;
  if (loaded || our_sink) {
    const fs::path home = options.home.empty() ? home_dir() : options.home;
    const fs::path config = options.config_home.empty() ? config_home() : options.config_home;
    if (!make_cable_permanent(info->name, home, config, &error)) {
      log->warn("could not make the cable permanent: {}", error);
      permanent = false;
    }
  }

  bool present = false;
  if (options.server) {
    sinks = session.sinks();
    sources = session.sources();
    present = sinks && sources && (any_cable(*sinks) || any_cable(*sources));
  } else {
    present = has_cable();
  }
  if (!present) return not_created("the cable does not show among the audio devices");
  return permanent ? CABLE_OK : CABLE_FAILED;
}

}  // namespace zorvik::prereq
