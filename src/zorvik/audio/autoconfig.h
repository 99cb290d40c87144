#pragma once
// Automatic audio configuration: before the engine or a diagnostic command
// starts, fills in the game-microphone cable, the room line and the
// headphones wherever the setting matches no present endpoint, from the
// virtual cables installed (recognised by their endpoint names), and tells
// whether any cable is installed at all. On this platform a virtual cable is
// a PulseAudio null sink named like the real cables, its recording side a
// source remapped from the sink's monitor.
//
// plan() decides from lists of names and touches no device; apply() reads
// the device catalogue, plans, changes the settings for this run and saves
// to the per-user override file only what replaces no value the user named.
// Nothing here keeps state; it runs on the main thread before any stream.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/audio/devices.h"

namespace zorvik::config {
struct Config;
class DeviceSpec;
}

namespace zorvik::audio::autoconfig {

// Shown when no virtual cable is among the playback endpoints: the command
// that makes the cable, the game's setting, and the whole manual form for
// PulseAudio and PipeWire; lines joined by line feeds, no final line feed.
extern const std::string_view CABLE_HELP;

struct PlanResult {
  // Proposed `audio` settings in the order output_device, room_device,
  // headphones, each at most once; empty when nothing is proposed.
  std::vector<std::pair<std::string, std::string>> audio;
  std::vector<std::string> notes;  // one per proposal, in the same order
  bool cable = false;              // an output endpoint is a virtual cable
};

// The ranking key of an endpoint name: VB-CABLEs (base first, then by
// letter), then VAC lines by number, then everything else.
std::pair<int, std::string> _rank(std::string_view name);
// The names with a cable identity, stably sorted by ranking key.
std::vector<std::string> _cables(const std::vector<std::string>& names);
// Whether `spec` can be met by one of `names`.
bool _present(const DeviceSpec& spec, const std::vector<std::string>& names);
// Whether a setting's value is a name the user gave (text that is neither
// blank nor "default").
bool _user_named(const config::DeviceSpec& value);

// Every endpoint name the `devices` table lists, under every host API, by
// direction: where a setting's name is looked for, as the engine opens a
// named device under whichever host API holds it.
struct Listed {
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
};

// Plans from the endpoints of the best-ranked host API (`outputs`,
// `inputs`: what a proposal names) and the whole listing (`listed`, where
// the settings' names are looked for; none: the same two lists). A setting
// whose name the listing holds is kept as the user wrote it; headphones
// replaced say why (the name not listed, none set, or a default that plays
// into a cable).
PlanResult plan(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                const std::optional<std::string>& default_output, const DeviceSpec& output_device,
                const DeviceSpec& room_device, const DeviceSpec& headphones,
                const std::optional<Listed>& listed = std::nullopt);

struct ApplyResult {
  std::vector<std::string> notes;
  bool cable = true;
};

// Plans from the catalogue (a failing catalogue changes nothing and answers
// no notes and the flag true; a sound server that does not answer changes
// nothing and answers the flag false), sets the proposed fields of cfg.audio, and
// with `save` writes those that replace no user-named value through
// config::save_local (into `local_path`, or the default override file).
// Other errors propagate; fields already set keep their new values.
ApplyResult apply(config::Config& cfg, bool save = true, const std::filesystem::path& local_path = {});

}  // namespace zorvik::audio::autoconfig
