/*
 * Reads the audio endpoints once, works out which settings need a value and writes the answer into
 * the run's configuration. apply() draws two views from one snapshot: the names under the
 * best-ranked host API, from which proposals are picked, and the names under every host API, where
 * the current settings are looked for. plan() turns both into key and name pairs with matching
 * notes, and apply() then sets the fields and saves a part of them. The order inside plan()
 * matters: the room choice excludes the microphone cable just settled, and the headphones choice
 * excludes the room line just settled. Cables are told apart by cable_id(), so that function's
 * answers steer most decisions here.
 */
#include "zorvik/audio/autoconfig.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zorvik/app/identity.h"
#include "zorvik/audio/devices.h"
#include "zorvik/config/config.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/text/text.h"

namespace zorvik::audio::autoconfig {

// The descriptions "CABLE Input" and "CABLE Output" are what cable_id() recognises, and both give
// the identity "vb:", so the sink and its remapped source count as one cable; other words there
// would leave the cable unrecognised. The PipeWire form escapes its inner quotes once more because
// the module arguments stand inside a quoted string.
const std::string_view CABLE_HELP =
    "Sanal ses kablosu bulunamadi. VRChat'e ses gonderebilmek icin bir tane gerekiyor:\n"
    "\n"
    "  1. murvane prereq cable  komutunu calistir: kabloyu kurar ve kalici yapar.\n"
    "  2. VRChat: Settings > Audio > Microphone -> \"CABLE Output\"\n"
    "  3. Bu programi yeniden ac; gerisini kendisi ayarlar.\n"
    "\n"
    "Elle kurmak istersen: PulseAudio'da ~/.config/pulse/default.pa sistemin betiginin yerine gecer, yeni dosya "
    "tam olarak soyle olur (dosya zaten varsa iki load-module satirini sonuna ekle):\n"
    "  .include /etc/pulse/default.pa\n"
    "  load-module module-null-sink sink_name=murvane_cable rate=48000 "
    "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'\n"
    "  load-module module-remap-source master=murvane_cable.monitor source_name=murvane_cable_out "
    "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'\n"
    "PipeWire'da ayni iki modul ~/.config/pipewire/pipewire-pulse.conf.d/murvane-cable.conf dosyasina girer:\n"
    "  pulse.cmd = [\n"
    "    { cmd = \"load-module\" args = \"module-null-sink sink_name=murvane_cable rate=48000 "
    "sink_properties='device.description=\\\"CABLE Input (VB-Audio Virtual Cable)\\\"'\" flags = [ \"nofail\" ] }\n"
    "    { cmd = \"load-module\" args = \"module-remap-source master=murvane_cable.monitor "
    "source_name=murvane_cable_out "
    "source_properties='device.description=\\\"CABLE Output (VB-Audio Virtual Cable)\\\"'\" flags = [ \"nofail\" ] "
    "}\n"
    "  ]\n"
    "Sonra ses sunucusunu yeniden baslat (systemctl --user restart pulseaudio, ya da pipewire-pulse).";

namespace {

// Accepts ASCII digits only, while the \d of the cable pattern also matches digits of other
// scripts; such a number is left unpadded by _rank().
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Called only for a spec already known to be set, so the text branch has a text to return.
std::string spec_text(const DeviceSpec& spec) {
  return spec.is_index() ? std::to_string(spec.index()) : spec.text();
}

}  // namespace

std::pair<int, std::string> _rank(std::string_view name) {
  const std::string cid = cable_id(DeviceSpec(name)).value_or("");
  if (cid.rfind("vb:", 0) == 0) return {0, cid};
  if (cid.rfind("vac:", 0) != 0) return {2, cid};
  std::string digits = cid.substr(cid.find(':') + 1);
  // Padding to three digits makes text order agree with number order: "2" and "10" become "002"
  // and "010", whereas unpadded "10" would sort before "2". Numbers of three digits or more stay
  // as they are.
  if (all_digits(digits) && digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return {1, digits};
}

std::vector<std::string> _cables(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (cable_id(DeviceSpec(n))) out.push_back(n);
  }
  // Stability keeps names of equal rank in the order the caller gave, so the front element, which
  // plan() picks, is predictable.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return _rank(a) < _rank(b); });
  return out;
}

// Uses the same case-blind substring test as resolve(), so a setting kept here is one that can
// later be opened by name. An index counts as present without being checked against the names, and
// "default" counts even when the list is empty.
bool _present(const DeviceSpec& spec, const std::vector<std::string>& names) {
  if (spec.is_none()) return false;
  if (spec.is_index()) return true;
  const std::string needle = text::trim_lower(spec.text());
  if (needle == "default") return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return text::lower(n).find(needle) != std::string::npos; });
}

// Decides whether a replaced value may be overwritten in the override file; an unset value, an
// index and "default" all answer false.
bool _user_named(const config::DeviceSpec& value) {
  if (!value.is_name()) return false;
  const std::string t = text::trim_lower(value.name());
  return !t.empty() && t != "default";
}

PlanResult plan(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                const std::optional<std::string>& default_output, const DeviceSpec& output_device,
                const DeviceSpec& room_device, const DeviceSpec& headphones, const std::optional<Listed>& listed) {
  PlanResult r;
  const std::vector<std::string> cables = _cables(outputs);
  // The wider listing keeps a setting alive when its device exists only under a less preferred
  // host API; without a listing both roles fall to the same names.
  const std::vector<std::string>& listed_outputs = listed ? listed->outputs : outputs;
  const std::vector<std::string>& listed_inputs = listed ? listed->inputs : inputs;

  // The game's microphone.
  DeviceSpec mic_cable = _present(output_device, listed_outputs) ? output_device : DeviceSpec();
  // A setting that is present wins over any cable, even when it names an ordinary device; only a
  // missing one is replaced by the best-ranked cable.
  if (mic_cable.is_none() && !cables.empty()) {
    mic_cable = DeviceSpec(cables.front());
    r.audio.emplace_back("output_device", cables.front());
    r.notes.push_back("VRChat mikrofon hatti secildi: " + cables.front());
  }

  // The room line: only when the room spec meets no endpoint at all.
  std::optional<std::string> room_proposed;
  // Both directions are searched because a room device may also be an output, which resolve_room()
  // records by loopback.
  std::vector<std::string> everything = listed_inputs;
  everything.insert(everything.end(), listed_outputs.begin(), listed_outputs.end());
  if (!_present(room_device, everything)) {
    // The room line must be another cable than the game's microphone. With "CABLE Input" as the
    // microphone, "CABLE Output" shares the identity "vb:" and is passed over, while "CABLE-A
    // Output" ("vb:a") is taken. If no other cable exists, nothing is proposed.
    const std::optional<std::string> mic_id = mic_cable.is_text() ? cable_id(mic_cable) : std::nullopt;
    for (const auto& name : _cables(inputs)) {
      if (cable_id(DeviceSpec(name)) != mic_id) {
        room_proposed = name;
        break;
      }
    }
    if (room_proposed) {
      r.audio.emplace_back("room_device", *room_proposed);
      r.notes.push_back("oda hatti secildi: " + *room_proposed);
    }
  }

  // The headphones.
  const bool missing = !_present(headphones, listed_outputs);
  // Excludes the case of missing, since _present() accepts "default" outright; an unset spec is
  // handled by missing instead.
  const bool default_is_cable = !headphones.is_none() && text::trim_lower(spec_text(headphones)) == "default" &&
                                default_output && cable_id(DeviceSpec(*default_output));
  if (missing || default_is_cable) {
    const std::string why = default_is_cable     ? std::string("sistem varsayilani sanal kabloya bakiyor")
                            : headphones.is_none() ? std::string("audio.headphones ayarli degil")
                                                   : "'" + spec_text(headphones) +
                                                         "' adinda bir cikis aygiti `" + std::string(app::SLUG) +
                                                         " devices` listesinde yok";
    // The proposal is not yet in the settings, so it has to be preferred here over the old room
    // spec.
    const DeviceSpec room_now = room_proposed ? DeviceSpec(*room_proposed) : room_device;
    // The first suitable name wins. apply() passes a list with the system default in front, so a
    // default that is a real device is chosen before others. When no name is suitable, neither a
    // proposal nor a note is made.
    for (const auto& name : outputs) {
      if (cable_id(DeviceSpec(name))) continue;
      if (_present(room_now, {name})) continue;  // the room line's own output is never the headphones
      r.audio.emplace_back("headphones", name);
      r.notes.push_back("kulaklik secildi: " + name + " (" + why + ")");
      break;
    }
  }
  r.cable = !cables.empty();
  return r;
}

ApplyResult apply(config::Config& cfg, bool save, const std::filesystem::path& local_path) {
  std::vector<DeviceEntry> out_entries;
  std::vector<DeviceEntry> in_entries;
  Listed listed;
  try {
    const platform::HostSnapshot snap = platform::audio_host()->snapshot();
    // Without the sound server's answer its devices are missing from the
    // lists: the settings keep what they name (nothing is "absent"), and no
    // cable can be found, so the caller names the server.
    if (!silent_sound_server(snap).empty()) return {.notes = {}, .cable = false};
    out_entries = list_unique(snap, "output");
    in_entries = list_unique(snap, "input");
    listed = {listed_names(snap, "output"), listed_names(snap, "input")};
  } catch (...) {
    return {};
  }
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
  std::optional<std::string> default_output;
  for (const auto& e : out_entries) {
    outputs.push_back(e.name);
    // More than one entry can carry the default flag, as list_unique() also matches by prefix; the
    // first one stands.
    if (e.is_default && !default_output) default_output = e.name;
  }
  for (const auto& e : in_entries) inputs.push_back(e.name);

  PlanResult p = plan(outputs, inputs, default_output, from_setting(cfg.audio.output_device),
                      from_setting(cfg.audio.room_device), from_setting(cfg.audio.headphones), listed);
  ApplyResult result{p.notes, p.cable};
  if (p.audio.empty()) return result;

  nlohmann::json persist = nlohmann::json::object();
  for (const auto& [key, name] : p.audio) {
    // plan() emits just three keys, so whatever is not one of the first two is the headphones.
    config::DeviceSpec* field = key == "output_device" ? &cfg.audio.output_device
                                : key == "room_device" ? &cfg.audio.room_device
                                                       : &cfg.audio.headphones;
    const config::DeviceSpec previous = *field;
    *field = config::DeviceSpec(name);
    // A name the user gave is replaced for this run only: if their headset is unplugged today, the
    // override file still names it tomorrow. A "default" that led into a cable is replaced in the
    // file as well.
    if (!_user_named(previous)) persist[key] = name;
  }
  if (save && !persist.empty()) config::save_local(nlohmann::json{{"audio", persist}}, local_path);
  return result;
}

}  // namespace zorvik::audio::autoconfig
