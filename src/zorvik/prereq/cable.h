#pragma once
// The virtual cable in the user's own sound server: a null sink "CABLE
// Input" whose monitor feeds a source "CABLE Output", loaded through libpulse
// without administrator rights, and made permanent in the server's own
// start-up configuration (PulseAudio's default.pa, or a drop-in of
// PipeWire's PulseAudio server).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::prereq {

inline constexpr std::string_view CABLE_SINK = "murvane_cable";
inline constexpr std::string_view CABLE_SOURCE = "murvane_cable_out";

// The two module loads, name and arguments.
inline constexpr std::string_view CABLE_SINK_MODULE = "module-null-sink";
inline constexpr std::string_view CABLE_SINK_ARGS =
    "sink_name=murvane_cable rate=48000 "
    "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'";
inline constexpr std::string_view CABLE_SOURCE_MODULE = "module-remap-source";
inline constexpr std::string_view CABLE_SOURCE_ARGS =
    "master=murvane_cable.monitor source_name=murvane_cable_out "
    "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'";

// The first line of our block in default.pa (what the file loads decides
// whether the cable is permanent there, not this line).
inline constexpr std::string_view DEFAULT_PA_MARK = "### murvane cable: begin";

enum class SoundServer { PULSEAUDIO, PIPEWIRE, OTHER };

// The kind of server by the name it reports: "pulseaudio", or a name that
// contains "PipeWire".
SoundServer server_kind(std::string_view server_name);

// The user's home folder: HOME, else the account's; empty when unknown.
std::filesystem::path home_dir();
// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute
// path, else the home folder's ".config"; empty when neither is known.
std::filesystem::path config_home();

// Where the cable is made permanent for a server of that kind; empty for
// OTHER. PulseAudio reads the user's default.pa from the home folder only
// (~/.pulse when that file exists, else ~/.config/pulse), whatever
// XDG_CONFIG_HOME says; PipeWire's server reads its drop-ins below the
// configuration folder.
std::filesystem::path persistence_file(SoundServer kind, const std::filesystem::path& home,
                                       const std::filesystem::path& config_home);

// The marked block appended to default.pa (ends with a line break).
std::string default_pa_block();
// default.pa with our block: `existing` keeps its lines; a file that does
// not exist yet (nullopt) starts by including the system's script when
// `system_script` exists (an include of a missing file stops the server).
inline constexpr std::string_view SYSTEM_DEFAULT_PA = "/etc/pulse/default.pa";
std::string default_pa_with_block(const std::optional<std::string>& existing,
                                  const std::filesystem::path& system_script = std::filesystem::path(SYSTEM_DEFAULT_PA));
// Whether a default.pa text loads our cable's sink on a line that is not
// commented out: our block, or a line the user wrote.
bool default_pa_loads_cable(std::string_view text);
// The whole drop-in file of PipeWire's PulseAudio server.
std::string pipewire_dropin();

// Writes the permanent form for `server_name`, once: nothing is written
// when it is there already (`written` says which). False with `error` set
// when the server is of another kind or the file cannot be read or written.
bool make_cable_permanent(std::string_view server_name, const std::filesystem::path& home,
                          const std::filesystem::path& config_home, std::string* error, bool* written = nullptr);

struct CableOptions {
  // The server address (a libpulse server string); none: the session's.
  std::optional<std::string> server;
  // The home and configuration folders; empty: home_dir(), config_home().
  std::filesystem::path home;
  std::filesystem::path config_home;
};

}  // namespace zorvik::prereq
